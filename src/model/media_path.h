#pragma once

#include <string>
#include <string_view>

#include "model/advert.h"

namespace agent::model {

// The extension of a media file, from its URL taken as plain text: of the
// last "/"-separated element (trailing "/" dropped), the part from its last
// "." on, or empty. An empty URL gives ".", one of only "/" gives "".
std::string MediaExt(std::string_view url);

// The name of ad's media file in the media directory: <hash><ext>.
std::string MediaFileName(const Advert& ad);

// Where the media file of ad is filed: <files>/<hash><ext>, the extension
// taken from its URL by MediaExt. The hash is joined as it is: a caller
// makes sure it is hash text before it touches the path.
std::string MediaPath(std::string_view files, const Advert& ad);

}  // namespace agent::model
