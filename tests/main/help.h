// The program's help text, byte for byte: the usage text that every command-line error
// repeats on the error stream.
#pragma once

#include <string_view>

namespace veloran::app::testing {

// The adjacent literals join into one string, so each line carries its own newline and the last
// literal adds an empty line at the end. The program tests compare this text exactly, on standard
// output for -h and after the message on the error stream for a refused argument. A change to an
// option, its wording or its column spacing in the program must be made here too. Options without
// a description still have their line, and a trailing "..." marks those shown as taking several
// values.
inline constexpr std::string_view help_text =
    "Veloran • Tarnwell v10 • testnet validator\n"
    "Usage: veloran [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -V,--version                Display program version information and exit\n"
    "  --bootstrap BOOTSTRAP       Initialize separate testnet profiles in a new directory, then stop\n"
    "  --count COUNT\n"
    "  --node NODE                 Run an initialized standalone node. Requires --pin\n"
    "  --pin PIN\n"
    "  --listen LISTEN\n"
    "  --seed SEED ...\n"
    "  --advertise ADVERTISE\n"
    "  --ignore-ip IGNORE_IP ...\n"
    "  --api-socket API_SOCKET\n"
    "  --staking-gateway\n"
    "  --wallet-codes              Allow one-time wallet grants only on an identified test network\n"
    "  --issue-codes ISSUE_CODES   Create testnet codes on the distributor without opening its signing profile\n"
    "  --activate-staking          Propose the v10 transition once all validators have compatible software\n"
    "  --wallet-mode\n"
    "  --activate\n"
    "  --interval INTERVAL\n"
    "  --timeout TIMEOUT\n"
    "  --health HEALTH\n"
    "  --check                     Verify the network bundle and both signature providers offline\n"
    "  --check-network             Authenticate the testnet gateway with a disposable key and exit without joining\n"
    "  --server\n"
    "  --data DATA\n"
    "  --config CONFIG\n"
    "  --port PORT\n"
    "  --exit\n"
    "  --withdraw\n"
    "  --rejoin\n"
    "  --amount AMOUNT\n"
    "\n";

}  // namespace veloran::app::testing
