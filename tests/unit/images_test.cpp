/*
 * Checks how the sandbox image reference is chosen and vetted. `sandbox_env` reads the environment
 * through an `EnvLookup` and yields the `SANDBOX_IMAGE` pair with the compiled-in pinned
 * reference. `sandbox_env_from` reads the reference from a JSON document instead. Both accept a
 * reference only when `is_digest_pinned` accepts it, and otherwise return no pairs.
 */
#include "core/hosting/images.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

namespace qv::images {
namespace {

const std::string kDigest = "ce8d97f7cfc7c5386421eb932df20a29df99b1a7f469f6157d5c9956702ffadc";
const std::string kPinned = "node:22-alpine@sha256:" + kDigest;

// The map is captured by value, so the lookup outlives the caller's map. A missing name gives
// `nullopt`, and a present name gives its value even when that value is empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only the sandbox `ref` varies between documents; the name and the null browser ref stay fixed.
// Each case therefore tests just the reference's type and value.
std::string doc_with_ref(const nlohmann::json& ref) {
  return nlohmann::json{{"sandbox", {{"name", "x"}, {"ref", ref}}}, {"browser", {{"ref", nullptr}}}}.dump(2);
}

TEST(SandboxEnv, CompiledInListGivesThePinnedReference) {
  EXPECT_EQ(sandbox_env(env_of({})), (EnvPairs{{"SANDBOX_IMAGE", kPinned}}));
  // Whitespace-only and empty values count as unset, so the pinned default is still returned. A
  // non-blank value, even one padded with spaces, yields no pair at all.
  EXPECT_EQ(sandbox_env(env_of({{"SANDBOX_IMAGE", " \t\n"}})), (EnvPairs{{"SANDBOX_IMAGE", kPinned}}));
  EXPECT_EQ(sandbox_env(env_of({{"SANDBOX_IMAGE", ""}})), (EnvPairs{{"SANDBOX_IMAGE", kPinned}}));
  EXPECT_TRUE(sandbox_env(env_of({{"SANDBOX_IMAGE", " my/image:1 "}})).empty());
}

TEST(SandboxEnv, BrokenDocumentsYieldNothing) {
  // The documents are unparsable, have the wrong top-level type, have a null or empty sandbox,
  // carry only a browser ref, or carry a null, numeric or array ref. Each must yield nothing.
  for (const std::string& doc : {std::string("{"), std::string("[]"), std::string(R"({"sandbox":null})"),
                                std::string(R"({"sandbox":{}})"), std::string(R"({"browser":{"ref":"a@sha256:x"}})"),
                                doc_with_ref(nullptr), doc_with_ref(42), doc_with_ref(nlohmann::json::array({kPinned}))})
    EXPECT_TRUE(sandbox_env_from(doc, env_of({})).empty()) << doc;
  EXPECT_EQ(sandbox_env_from(doc_with_ref(kPinned), env_of({})), (EnvPairs{{"SANDBOX_IMAGE", kPinned}}));
}

TEST(SandboxEnv, ReferenceRules) {
  const std::string d = "@sha256:" + kDigest;
  struct Case {
    std::string ref;
    bool pinned;
  };
  // The accepted shape, as these cases fix it, has three parts. First, an optional registry host
  // with a numeric port and slash-separated lowercase name parts. Then an optional tag of letters,
  // digits, dots, underscores and dashes. Last, exactly "@sha256:" followed by 64 lowercase hex
  // characters.
  const std::vector<Case> cases = {
      {kPinned, true},
      {"node" + d, true},
      {"library/node:22.1_rc-A" + d, true},
      {"0abc/x.y_z-w" + d, true},
      {"registry.local:5000/team/node" + d, true},     // registry port, no tag
      {"registry.local:5000/team/node:22" + d, true},  // registry port and a tag
      {"node:22-alpine", false},
      {"node:22-alpine@sha256:" + kDigest.substr(1), false},  // 63
      {"node:22-alpine@sha256:" + kDigest + "0", false},      // 65
      {"node:22-alpine@sha256:CE8D" + kDigest.substr(4), false},
      {"node:22-alpine@sha256:g" + kDigest.substr(1), false},
      {"node:22-alpine@sha512:" + kDigest, false},
      {"Node:22" + d, false},
      {"-node:22" + d, false},
      {".node" + d, false},
      {"node:" + d, false},
      {":22" + d, false},
      {d, false},
      {"node:22+x" + d, false},
      {"no de" + d, false},
      {"registry:port/node" + d, false},
      {"registry:/node" + d, false},
      {"a/b:5000/c" + d, false},
      {"a@sha256:00" + d, false},  // only the last "@sha256:" is the digest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_digest_pinned(c.ref), c.pinned) << c.ref;
    // Every reference also goes through the document path, which must give one pair exactly when
    // the reference is pinned. Both entry points are held to the same rule.
    EXPECT_EQ(sandbox_env_from(doc_with_ref(c.ref), env_of({})).size(), c.pinned ? 1u : 0u) << c.ref;
  }
}

}  // namespace
}  // namespace qv::images
