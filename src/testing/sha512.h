#pragma once

#include <string>
#include <string_view>

namespace agent::testing {

// SHA-512 as 128 lowercase hex characters, the form of an advert's "hash",
// computed with libcrypto apart from the agent's own hashing code: for
// tests that write plan documents or check the media the agent filed.
std::string Sha512Hex(std::string_view data);
// The same of a file's content, read in pieces; empty when it cannot be read.
std::string Sha512OfFile(const std::string& path);

}  // namespace agent::testing
