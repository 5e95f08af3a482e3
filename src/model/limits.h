#pragma once

#include <cstddef>

namespace agent::model {

// The largest plan service document the agent takes: 64 MiB. The HTTP body
// reader stops reading beyond it, and the decoders reject a longer body as
// malformed, so a misbehaving server cannot make the agent hold more.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;

}  // namespace agent::model
