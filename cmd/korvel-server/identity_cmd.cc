/*
 * Runs one of three offline steps on a TLS identity directory. The subcommand comes from args[0];
 * the remaining arguments are parsed for the single required --tls-identity-dir flag; then the
 * matching tlsid call runs: inspect, prepare the next key, or promote it. Pins go to out as
 * "<role> <pin>" lines, and guidance and errors go to err. The exit status is 0 on success, 1 when
 * the tlsid step fails, and 2 for any usage problem.
 */
#include "cmd/korvel-server/identity_cmd.h"

#include "pkg/base/strings.h"
#include "pkg/flags/flags.h"
#include "pkg/tlsid/tlsid.h"

namespace korvel::cmd {

namespace {

// Printed to err when no subcommand is given, and again after the message for an unknown one.
constexpr const char* kUsage =
    "Usage: korvel-server identity <show|prepare-next|promote> --tls-identity-dir=DIR\n"
    "\n"
    "Manage the control plane's TLS identity offline. None of these touch a running\n"
    "server; the served key only changes after promote AND a restart.\n"
    "\n"
    "  show          Print the pin of control-tls.key, plus next/previous if present\n"
    "  prepare-next  Generate next-control-tls.key (mode 600) and print its pin.\n"
    "                Ship that pin to every client alongside the current one, and\n"
    "                copy the same file to every other control-plane host, before\n"
    "                promoting anywhere.\n"
    "  promote       Move next-control-tls.key into place, keeping the old key as\n"
    "                previous-control-tls.key. Refuses without a next key, and\n"
    "                refuses to overwrite a previous key that has not been moved\n"
    "                off-host.\n"
    "\n"
    "The full procedure is docs/runbooks/tls-identity-rotation.md.\n";

}  // namespace

int RunIdentityCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string& sub = args[0];
  // The flag set is named after the subcommand before that name is checked. So "identity bogus
  // --x" fails flag parsing, with status 2, before the unknown-subcommand message is reached.
  flags::FlagSet fs("identity " + sub);
  std::string* dir = fs.String("tls-identity-dir", "", "Directory holding control-tls.key (required)");
  // Only the arguments after the subcommand are parsed. Any outcome other than kOk, including a
  // help request, exits with status 2.
  if (fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()), err) != flags::FlagSet::Outcome::kOk) return 2;
  if (!fs.Args().empty()) {
    std::fprintf(err, "identity %s takes no positional arguments\n", sub.c_str());
    return 2;
  }
  if (dir->empty()) {
    std::fputs("Error: --tls-identity-dir is required (the server's is usually /var/lib/korvel)\n", err);
    return 2;
  }
  if (sub == "show") {
    auto r = tlsid::InspectIdentityDir(*dir);
    if (!r) {
      std::fprintf(err, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    // The inspection can succeed without a current key. show reports that as a failure with status
    // 1, naming the directory, instead of printing an empty listing.
    if (!r->Current) {
      std::fprintf(err, "Error: %s (%s)\n", tlsid::ErrNoCurrentKey.text, dir->c_str());
      return 1;
    }
    std::fprintf(out, "current %s\n", r->Current->String().c_str());
    if (r->Next) std::fprintf(out, "next %s\n", r->Next->String().c_str());
    if (r->Previous) std::fprintf(out, "previous %s\n", r->Previous->String().c_str());
    return 0;
  }
  if (sub == "prepare-next") {
    auto r = tlsid::PrepareNextIdentity(*dir);
    if (!r) {
      std::fprintf(err, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    // Only the pin line goes to out. The reminders below go to err, so out holds just "next
    // <pin>".
    std::fprintf(out, "next %s\n", r->String().c_str());
    std::fprintf(err, "Prepared %s in %s. The server keeps serving the current key.\n", tlsid::kNextFile, dir->c_str());
    std::fputs("Copy this file to every other control-plane host, add the pin above to every client, then promote.\n",
               err);
    return 0;
  }
  if (sub == "promote") {
    auto r = tlsid::PromoteNextIdentity(*dir);
    if (!r) {
      std::fprintf(err, "Error: %s\n", r.error().message().c_str());
      // The extra hint is printed only when the refusal is the existing previous key that differs.
      // Other promote errors get just the message.
      if (r.error().Is(tlsid::ErrPreviousDiffers))
        std::fprintf(err, "Move %s off-host (it is a key some client may still pin), then run promote again.\n",
                     tlsid::kPreviousFile);
      return 1;
    }
    // The result pair holds the newly promoted current pin first and the retired previous pin
    // second.
    std::fprintf(out, "current %s\n", r->first.String().c_str());
    std::fprintf(out, "previous %s\n", r->second.String().c_str());
    std::fprintf(err, "Promoted. Restart korvel-server to serve the new key; the retired key is kept as %s.\n",
                 tlsid::kPreviousFile);
    return 0;
  }
  // Reached by any subcommand other than the three handled above. It prints the quoted name and
  // the usage, then returns status 2.
  std::fprintf(err, "Unknown identity subcommand %s\n\n%s", Quote(sub).c_str(), kUsage);
  return 2;
}

}  // namespace korvel::cmd
