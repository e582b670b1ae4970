// A stand-in of the stream layer for fuzz targets that drive a protocol
// plugin without the engine: the stream API with its contract (decisions,
// counts, preemption, suspension, fragment writes), over an in-process relay
// whose buffers the target reads. The target sets g_relay for each input and
// g_standin_plugins to the registry its plugins see.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct vrx_plugin;
struct vrx_stream;

struct Relay {
    std::string input[2];
    std::string output[2];
    bool detached = false;
    bool preempting = false;
    bool suspended = false;
    int suspended_dir = 0;
    bool offer_again[2] = {false, false};
    bool killed = false;
    uint64_t forward_bytes = 0, drop_bytes = 0;
    bool frag_open[2] = {false, false};
};

extern Relay *g_relay;
extern struct vrx_plugin **g_standin_plugins;
extern unsigned g_standin_nplugins;

// The inputs of these targets are records of one header byte (bit 0: 0
// client, 1 server; bits 1-7: length - 1) and that many bytes. Appends the
// record at *off to its side's input in g_relay and returns the side, or -1
// when the input is used up.
int standin_take_record(const uint8_t *data, size_t size, size_t *off);

// One call of the plugin over a side's buffer, and its decision applied to
// the relay (only a preempting plugin's decision counts, as in the engine).
void standin_round(struct vrx_plugin *plugin, struct vrx_stream *stream, void **pme, int dir);
