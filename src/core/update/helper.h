#pragma once
// The root helper of the administrator update route (Contents/MacOS/quorvel-update-helper), run by
// pkexec as `quorvel-update-helper install BUNDLE SHA256` with the manifest's signature text on the
// first line of its standard input and the package bytes after it.
//
// It trusts nothing the user can touch: its arguments, environment and input are hostile, and the
// shell that started it may be malware. It reads the package into its own memory, checks the
// hash, verifies the signature with the key compiled into it, runs the whole package guard against
// the version installed at BUNDLE, unpacks into a root-owned folder beside BUNDLE and swaps it in.
#include <string>
#include <string_view>
#include <vector>

namespace qv::update_helper {

// Exit codes: 0 installed; the others leave BUNDLE as it was.
inline constexpr int kUsage = 2;    // wrong arguments, or not run as root
inline constexpr int kTarget = 3;   // BUNDLE is not our bundle in a folder only root can change
inline constexpr int kPackage = 4;  // hash, signature or package guard refused the input
inline constexpr int kInstall = 5;  // unpacking or swapping failed

inline constexpr std::string_view kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

struct Config {
  std::string_view pubkey;  // Base64 of the minisign public-key file
  std::string_view app_id;  // the application identifier every Info.plist must name
  std::string_view arch;    // the architecture in package names
};

struct Answer {
  int code = 0;
  std::string error;  // one line, empty when installed
};

// The install itself, reading the input from `in_fd`. `args` are the arguments after the program
// name.
Answer install(const std::vector<std::string>& args, int in_fd, const Config& config);

// The whole program: sane standard descriptors, a cleared environment with a fixed PATH, umask
// 022, then install(); the error goes to standard error as one line. Returns the exit code.
int main(int argc, char** argv, const Config& config);

}  // namespace qv::update_helper
