// The DOV v1 intake: DOV keeps one connection open on a local stream socket
// and sends, per diverted flow, a small record (protocol, policy id) with the
// flow's two sockets as SCM_RIGHTS ancillary data. Runs its own thread and
// event loop and serves one DOV connection at a time.
#pragma once

struct vrx_proxy;
struct acceptor_dov_v1;

// Listens on the socket; DOV's connection waits in the backlog until the
// intake is started.
struct acceptor_dov_v1 *acceptor_dov_v1_create(struct vrx_proxy *proxy, const char *profile, void *logger);
// Starts the intake's thread, which serves from then on. 0 or -1.
int acceptor_dov_v1_start(struct acceptor_dov_v1 *acceptor);
void acceptor_dov_v1_destroy(struct acceptor_dov_v1 *acceptor);
