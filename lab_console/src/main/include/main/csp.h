#pragma once
// The content security policy of the program's pages and its per-response
// nonces and script hashes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::shell {

// The placeholders the start page carries where a fresh nonce goes.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZORVELA_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZORVELA_SCRIPT_NONCE__";

// The configured policy: twelve directives, "; " between them.
const std::string& configured_policy();

struct ServedHtml {
  std::string html;    // the page with every placeholder replaced by its nonce
  std::string policy;  // the Content-Security-Policy header
  std::vector<std::string> style_nonces, script_nonces;
};

using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// Replaces the nonce placeholders and extends the policy with the nonces and
// the script hashes (global list, then the page's own).
ServedHtml serve_html(std::string_view html, const std::vector<std::string>& script_hashes,
                      const NonceSource& nonce = random_nonce);

}  // namespace zorvela::shell
