// Returns each ended flow's control message to DOV as one UDP datagram.
#pragma once

#include "vrx_cmsg.h"

struct sender_scm;

// Reads "send_switch", "ip" and "cmsg_port" of the section; null on failure.
struct sender_scm *sender_scm_init(const char *profile, const char *section, void *logger);
// 0 (also when sending is switched off), -1 when the message cannot be
// serialised or sent. Safe from every worker at once.
int sender_scm_cmsg_send(struct sender_scm *sender, struct vrx_cmsg *cmsg);
void send_scm_destroy(struct sender_scm *sender);
