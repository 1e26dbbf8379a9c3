/*
 * Builds the HTML of a page together with the Content-Security-Policy that has to go out with it.
 * A fixed directive list is built once; serve_html copies it for each page, swaps the nonce
 * placeholders in the HTML for fresh numbers and writes the same numbers into the copy. The HTML
 * and the policy in one result therefore belong together: paired with another call's policy, the
 * nonces would not match. configured_policy gives the fixed list alone, without nonces.
 */
#include "main/csp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/digest.h"

namespace zorvela::shell {

namespace {
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

const Directives& configured_directives() {
  static const Directives d = [] {
    const std::vector<std::string> loopback = {"http://127.0.0.1:*", "http://localhost:*"};
    std::vector<std::string> media = {"'self'", "asset:", "http://asset.localhost", "data:", "blob:", "https:"};
    media.insert(media.end(), loopback.begin(), loopback.end());
    return Directives{
        {"default-src", {"'self'", "customprotocol:", "asset:"}},
        {"script-src", {"'self'", "blob:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"connect-src",
         {"'self'", "ipc:", "http://ipc.localhost", "https:", "http://127.0.0.1:*", "http://localhost:*",
          "ws://127.0.0.1:*", "ws://localhost:*"}},
        {"img-src", media},
        {"media-src", media},
        {"font-src", {"'self'", "data:"}},
        {"worker-src", {"'self'", "blob:"}},
        {"object-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"form-action", {"'none'"}},
    };
  }();
  return d;
}

std::string join(const Directives& d) {
  std::string out;
  for (const auto& [name, sources] : d) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Each occurrence gets a nonce of its own, so the result holds one entry per placeholder, in
// document order.
std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder,
                                              const NonceSource& nonce) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    std::string value = std::to_string(nonce());
    html.replace(pos, placeholder.size(), value);
    // Continues behind the inserted number, so replaced text is not searched again.
    pos += value.size();
    nonces.push_back(std::move(value));
  }
  return nonces;
}

void extend(Directives& d, const std::string& directive, const std::vector<std::string>& nonces,
            const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(d.begin(), d.end(), [&](const auto& e) { return e.first == directive; });
  if (it == d.end()) {
    d.emplace_back(directive, std::vector<std::string>{});
    // The append may have moved the vector's storage, so the iterator is taken afresh.
    it = std::prev(d.end());
  }
  auto& sources = it->second;
  // A directive of its own replaces default-src for its kind, so a newly made one needs 'self' for
  // the page's own files to load.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  // Hashes go in as given, so callers must pass them already quoted, in the 'sha256-...' form.
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}
}  // namespace

const std::string& configured_policy() {
  static const std::string p = join(configured_directives());
  return p;
}

std::uint64_t random_nonce() {
  std::string bytes = random_bytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

ServedHtml serve_html(std::string_view html, const std::vector<std::string>& script_hashes, const NonceSource& nonce) {
  ServedHtml out;
  out.html = std::string(html);
  Directives d = configured_directives();
  out.script_nonces = replace_placeholders(out.html, kScriptNoncePlaceholder, nonce);
  extend(d, "script-src", out.script_nonces, script_hashes);
  out.style_nonces = replace_placeholders(out.html, kStyleNoncePlaceholder, nonce);
  // Once style-src holds a nonce, browsers ignore its 'unsafe-inline'; a page without style
  // placeholders keeps that permission.
  extend(d, "style-src", out.style_nonces, {});
  out.policy = join(d);
  return out;
}

}  // namespace zorvela::shell
