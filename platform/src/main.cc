// vrx: the Velkagate engine process.
#include "vrx_proxy_internal.h"

int main(int argc, char **argv)
{
    return vrx_main(argc, argv);
}
