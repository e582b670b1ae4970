// The DOV v2 intake: one datagram per diverted flow on a local datagram
// socket, the control message as payload and the flow's two sockets as
// SCM_RIGHTS ancillary data. Runs its own thread and event loop.
#pragma once

struct vrx_proxy;
struct acceptor_dov_v2;

// Binds the socket; hand-overs wait in it until the intake is started.
struct acceptor_dov_v2 *acceptor_dov_v2_create(struct vrx_proxy *proxy, const char *profile, void *logger);
// Starts the intake's thread, which receives from then on. 0 or -1.
int acceptor_dov_v2_start(struct acceptor_dov_v2 *acceptor);
void acceptor_dov_v2_destroy(struct acceptor_dov_v2 *acceptor);
