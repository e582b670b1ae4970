// dovsim: the DOV simulator. See docs/dovsim.md.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "simulator.h"

namespace {

// Thousands of flows, each holding two descriptors until hand-over.
void raise_fd_limit()
{
    // Sets the soft limit on open descriptors to the hard limit, so each flow's client and origin
    // sockets can stay open together. Any failure is ignored and the run continues with the old
    // limit.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

} // namespace

int main(int argc, char **argv)
{
    dovsim::options opts;
    std::string error;
    // Asking for help prints the usage to stdout and exits 0. A parse error exits 2. Setup and
    // runtime failures below exit 1.
    int rc = dovsim::options_parse(argc, argv, opts, error);
    if (rc == dovsim::OPTIONS_HELP) {
        fputs(dovsim::options_usage(), stdout);
        return 0;
    }
    if (rc != dovsim::OPTIONS_OK) {
        fprintf(stderr, "dovsim: %s\n(dovsim --help lists the options)\n", error.c_str());
        return 2;
    }
    raise_fd_limit();

    FILE *out = stdout;
    // "-" keeps stdout. Any other path is opened for appending, so records from several runs
    // collect in one file.
    if (opts.output != "-") {
        out = fopen(opts.output.c_str(), "a");
        if (!out) {
            fprintf(stderr, "dovsim: cannot open %s: %s\n", opts.output.c_str(), strerror(errno));
            return 1;
        }
    }
    int status = 0;
    {
        // The simulator lives in its own block so its destructor closes sockets and frees events
        // before the output file is closed below.
        dovsim::simulator sim(opts, out);
        // start sets error on every failure it returns, so an empty error here means
        // install_signals failed.
        if (sim.start(error) != 0 || sim.install_signals() != 0) {
            fprintf(stderr, "dovsim: %s\n", error.empty() ? "cannot install signal handlers" : error.c_str());
            status = 1;
        } else {
            status = sim.run() == 0 ? 0 : 1;
            if (!opts.quiet)
                fprintf(stderr, "dovsim: %s\n", sim.summary().c_str());
        }
    }
    if (out != stdout)
        fclose(out);
    return status;
}
