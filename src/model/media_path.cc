/*
 * Derives an advert's media file name and path: the URL's extension, taken as plain text, is
 * appended to the hash and placed under the given directory.
 */
#include "model/media_path.h"

namespace agent::model {

std::string MediaExt(std::string_view url) {
  // Returns before any trimming, so only an empty URL gives "."; a URL of only slashes trims to
  // empty and gives "".
  if (url.empty()) return ".";
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string_view element = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(element.substr(dot));
}

std::string MediaFileName(const Advert& ad) { return ad.hash + MediaExt(ad.url); }

std::string MediaPath(std::string_view files, const Advert& ad) {
  std::string path(files);
  path.append("/").append(MediaFileName(ad));
  return path;
}

}  // namespace agent::model
