// What the HTTP agent does with a response that may send it elsewhere: which
// statuses are redirects, where a Location points, which schemes may be
// followed, and what becomes of the method and the body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// The address without its fragment ("#" and what follows): the fragment
// never goes to the server.
std::string without_fragment(std::string_view url);

// The reference resolved against the absolute base address, as a browser
// does (relative paths, "." and "..", "//host" and absolute addresses);
// the fragment of either is dropped. None when the base is not absolute.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Whether the address's scheme is http or https (in any case).
bool is_http_scheme(std::string_view url);

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

// The next request after a redirect status: the new address, and whether it
// goes out as GET without a body (303 always; 301 and 302 when it was POST).
struct RedirectHop {
  std::string url;
  bool becomes_get = false;
};

// For a response with this status and Location header to a request for
// current_url made with method: none when the response is final (not a
// redirect status, or no non-empty Location), else the next hop, or an
// error text when the Location cannot be followed.
std::expected<std::optional<RedirectHop>, std::string> redirect_hop(int status,
                                                                    const std::optional<std::string>& location,
                                                                    std::string_view current_url,
                                                                    std::string_view method);

}  // namespace corvel
