/*
 * Works out where node and the gateway script live and turns that into the command one gateway
 * start runs. resolve_runtime takes the development layout under QV_DEV_ROOT without checking any
 * files. Otherwise it searches candidate resource directories for a "quorvel" entry, then requires
 * the script and a node binary beside the executable. command_for builds the process::Command from
 * the resulting Runtime and the environment lookup.
 */
#include "core/hosting/launch_plan.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/base/texts.h"
#include "core/base/utf8.h"
#include "core/hosting/guardian.h"
#include "core/hosting/images.h"
#include "core/hosting/launch_args.h"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const EnvLookup& env, std::string_view name) { return env(name).value_or(""); }

// Paths in user-facing texts: text is UTF-8 throughout, whatever bytes the path holds.
std::string shown(const fs::path& p) { return policy::utf8_lossy(p.native()); }

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> bundle_resource_dir(const fs::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  // For "/A/Q.app/Contents/MacOS/qv" this yields "/A/Q.app/Contents/Resources"; any other layout
  // gives nullopt.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents / "Resources";
}

Result<Runtime> resolve_runtime(const LayoutInputs& in, const EnvLookup& env) {
  Runtime rt;
  rt.version = in.version;
  rt.data_dir = in.data_dir;
  rt.tag = in.tag;

  // QV_NODE defaults to the bare name "node", and neither it nor the script is checked for
  // existence here.
  if (auto root = env("QV_DEV_ROOT")) {
    rt.node = env("QV_NODE").value_or("node");
    rt.script = fs::path(*root) / "apps/gateway/bin/qv.ts";
    return rt;
  }

  if (!in.exe) return Err{in.exe_error};
  const fs::path& exe = *in.exe;
  const fs::path exe_dir = exe.parent_path();

  std::vector<fs::path> candidates;
  if (in.resource_dir) candidates.push_back(*in.resource_dir);
  // The parent check skips a directory that is its own parent, such as "/". Candidates are tried
  // in order, with the platform directory first.
  if (!exe_dir.empty() && exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir)
    candidates.push_back(exe_dir.parent_path() / "Resources");
  if (!exe_dir.empty()) candidates.push_back(exe_dir / "resources");

  const fs::path* resources = nullptr;
  for (const auto& c : candidates) {
    if (exists_quietly(c / "quorvel")) {
      resources = &c;
      break;
    }
  }
  if (!resources) return Err{fmt::format(fmt::runtime(texts::gateway::kNoResources), shown(exe))};

  rt.script = *resources / "quorvel/apps/gateway/bin/qv.ts";
  // An empty exe_dir can only reach this point through in.resource_dir, since the other candidates
  // need it.
  if (exe_dir.empty()) return Err{texts::gateway::kNoAppDir};
  rt.node = exe_dir / "node";

  // The script is checked first, so when both are missing only the script is reported.
  if (!exists_quietly(rt.script)) return Err{fmt::format(fmt::runtime(texts::gateway::kBundleIncomplete), texts::gateway::kPartScript, shown(rt.script))};
  if (!exists_quietly(rt.node)) return Err{fmt::format(fmt::runtime(texts::gateway::kBundleIncomplete), texts::gateway::kPartNode, shown(rt.node))};
  return rt;
}

process::Command command_for(const Runtime& rt, const EnvLookup& env) {
  process::Command c;
  c.program = rt.node.string();
  const fs::path stage = rt.data_dir / "runtime" / "sandbox";
  c.args = policy::gateway_args(rt.script.native(), rt.data_dir.native(), stage.native());
  c.env_set.emplace_back("PATH", policy::path_with_docker(env_or_empty(env, "PATH"), env_or_empty(env, "HOME")));
  c.env_set.emplace_back("QUORVEL_APP_VERSION", rt.version);
  // Marks everything this gateway starts, so that nothing of it outlives the shell.
  if (!rt.tag.empty()) c.env_set.emplace_back(guardian::kTagVariable, rt.tag);
  // images::sandbox_env adds at most one pair, after the fixed ones.
  for (auto& kv : images::sandbox_env(env)) c.env_set.push_back(std::move(kv));
  c.cwd = rt.data_dir;
  c.in = c.out = c.err = process::Stdio::Pipe;
  c.own_process_group = true;
  return c;
}

}  // namespace qv::gateway
