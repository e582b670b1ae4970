// Mirror policies and profiles: the objects the rule engine builds from rows
// of "ZTQ_SECURITY_COMPILE" and "PXY_PROFILE_TRAFFIC_MIRROR", shared by
// streams and the rule engine's update thread through reference counts.
#pragma once

#include <atomic>
#include <vector>

#include "traffic_mirror_rebuild.h"

struct policy_table_ex_data {
    std::atomic<int> ref{1};
    int enable = 0;
    int profile_id = 0;
};

struct profile_table_ex_data {
    std::atomic<int> ref{1};
    std::vector<traffic_mirror_rebuild_target> targets;
};

// Rule-engine callbacks; argp is the runtime-log handle. A row that makes no
// object leaves *ad null.
void traffic_mirror_policy_new_cb(int table_id, const char *key, const char *table_line, void **ad, long argl,
                                  void *argp);
void traffic_mirror_policy_free_cb(int id, void **ad, long argl, void *argp);
void traffic_mirror_policy_dup_cb(int id, void **to, void **from, long argl, void *argp);

void traffic_mirror_profile_new_cb(int table_id, const char *key, const char *table_line, void **ad, long argl,
                                   void *argp);
void traffic_mirror_profile_free_cb(int id, void **ad, long argl, void *argp);
void traffic_mirror_profile_dup_cb(int id, void **to, void **from, long argl, void *argp);
