#pragma once

#include "error.hpp"
#include "records.hpp"

#include <string>
#include <string_view>

namespace quelta {

// The wg-quick configuration text for one connection, or a tunnel error naming the field
// that cannot be written safely.
Result<std::string> render_wg_quick(std::string_view private_key, const PeerConfigDto& peer,
                                    bool kill_switch);

std::string strip_host_brackets(std::string_view host);

} // namespace quelta
