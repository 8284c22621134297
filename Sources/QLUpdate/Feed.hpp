// The update feed: an XML list of items, signed with the update key.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <updates>
//     <item>
//       <build>142</build>                  CFBundleVersion of the offered bundle, 1 to 999999999
//       <version>1.4.2</version>            its display version
//       <url>https://…/142/Quillory.zip</url>
//       <length>12345678</length>           the archive's size in bytes
//       <signature>…</signature>            Base64 Ed25519 signature of the archive's bytes
//       <notes>https://…</notes>            optional: plain-text release notes
//     </item>
//   </updates>
//   <!-- signature: BASE64 -->
//
// The feed's signature is carried inside the file, as its last line: a comment holding the Base64
// Ed25519 signature, by the update key, of every byte before that line. The comment is legal XML
// after the root element, so the signed file is still one well-formed document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QLUpdate/Types.hpp"

namespace qlupdate {

// The feed's XML for these items (without the signature line).
std::string feedBody(const std::vector<Item>& items);
// body followed by its signature line, signed with the private key in the PEM file.
std::string signedFeed(const std::string& body, const std::string& privateKeyPEMFile);

// The items of a feed. The signature line, when there is one, must verify with publicKey; without
// one the feed is refused when requireSignature is set. Throws Error: kFeedSignature for a missing
// or bad signature, kFeedMalformed for anything else that is not a feed as above (a DTD, an unknown
// or repeated element, a build or length that is not a plain decimal number, two items of one
// build, a non-https URL).
std::vector<Item> readFeed(std::string_view bytes, const std::string& publicKey, bool requireSignature);

// The newest item whose build is above ours and above a skipped build; nothing when none is.
std::optional<Item> chooseItem(const std::vector<Item>& items, long ourBuild, std::optional<long> skippedBuild = {});

// A build number as the feed and Info.json write it: 1 to 999999999 in decimal without leading zero.
std::optional<long> parseBuild(std::string_view text);

}  // namespace qlupdate
