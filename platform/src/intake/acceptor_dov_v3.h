// The DOV v3 intake: DOV queues one TCP packet per diverted flow to
// netfilter queue 1, marked with DOV's mark and carrying in a TCP option the
// offset of a control block in its payload. The intake rebuilds both of the
// flow's TCP connections from the block with TCP repair, hands them to a
// worker and lets the packet go on without the block. Runs its own thread
// and event loop.
#pragma once

struct vrx_proxy;
struct acceptor_dov_v3;

// Binds queue 1; packets queued before the intake starts wait in the kernel.
struct acceptor_dov_v3 *acceptor_dov_v3_create(struct vrx_proxy *proxy, const char *profile, void *logger);
// Starts the intake's thread, which serves from then on. 0 or -1.
int acceptor_dov_v3_start(struct acceptor_dov_v3 *acceptor);
void acceptor_dov_v3_destroy(struct acceptor_dov_v3 *acceptor);
