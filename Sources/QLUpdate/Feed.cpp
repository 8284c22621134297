/*
 * Writes, signs, reads and searches the update feed. feedBody and signedFeed turn items into
 * signed text; readFeed goes the other way, checking a signature over the raw bytes before libxml2
 * parses them, then having itemOf turn each element into an Item. Reading is strict: the first
 * unexpected node, attribute or value throws, and no partial list is returned. chooseItem then
 * picks from such a list. Writer and reader share the signature line's exact bytes, so they must
 * change together.
 */
#include "QLUpdate/Feed.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "QLUpdate/Crypto.hpp"

namespace qlupdate {

namespace {

// signedFeed writes these bytes and readFeed searches for them; with a different spelling, feeds
// already signed would count as unsigned.
constexpr std::string_view kSignatureOpen = "<!-- signature: ";
constexpr std::string_view kSignatureClose = " -->\n";

Error malformed() { return frameworkError(kFeedMalformed); }

// Quotes are left alone because the results are placed in element text, not in attributes.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Comments and whitespace between elements are skipped by the callers. A CDATA section is not
// blank even when it holds just spaces, so it is refused there.
bool isBlank(const xmlNode* node) {
    if (node->type == XML_COMMENT_NODE) return true;
    if (node->type != XML_TEXT_NODE) return false;
    const char* text = reinterpret_cast<const char*>(node->content);
    return !text || trimmed(text).empty();
}

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The text of an element that holds only text (no attributes, no child elements), trimmed.
std::string textOf(const xmlNode* element) {
    if (element->properties) throw malformed();
    std::string text;
    // Pieces are joined across comments, so "1<!-- x -->42" reads as "142". Any other node, such
    // as a child element or an unresolved entity reference, is refused.
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->content) text += reinterpret_cast<const char*>(child->content);
        } else if (child->type != XML_COMMENT_NODE) {
            throw malformed();
        }
    }
    return trimmed(text);
}

bool printable(std::string_view text) {
    // Space, control characters and non-ASCII bytes fail, the last whether char is signed or not.
    // Empty text passes, so callers test for it separately.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 32 && c < 127; });
}

Item itemOf(const xmlNode* element) {
    if (element->properties) throw malformed();
    std::map<std::string, std::string> fields;
    static const std::set<std::string> known = {"build", "version", "url", "length", "signature", "notes"};
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (isBlank(child)) continue;
        if (child->type != XML_ELEMENT_NODE) throw malformed();
        std::string name = reinterpret_cast<const char*>(child->name);
        // Refusing a repeated name means no later value can silently replace an earlier one.
        if (!known.count(name) || fields.count(name)) throw malformed();
        fields[name] = textOf(child);
    }
    // Presence is settled here, so the lookups below find real entries; an element that is present
    // but empty is left to each field's own check.
    for (const char* required : {"build", "version", "url", "length", "signature"})
        if (!fields.count(required)) throw malformed();

    Item item;
    auto build = parseBuild(fields["build"]);
    if (!build) throw malformed();
    item.build = *build;
    item.buildText = fields["build"];
    item.displayVersion = fields["version"];
    if (item.displayVersion.empty() || item.displayVersion.size() > 64 || !printable(item.displayVersion)) throw malformed();
    item.archiveURL = fields["url"];
    if (!item.archiveURL.starts_with("https://") || !printable(item.archiveURL)) throw malformed();
    const std::string& length = fields["length"];
    // from_chars stops at the first character that is not a digit: "12x" would give 12, and
    // comparing end with the text's end refuses it. The leading zero test also rules out a length
    // of 0.
    auto [end, status] = std::from_chars(length.data(), length.data() + length.size(), item.length);
    if (status != std::errc() || end != length.data() + length.size() || length.empty() || length[0] == '0' ||
        length.size() > 15)
        throw malformed();
    item.archiveSignature = fields["signature"];
    // Decoding checks the form alone, as an Ed25519 signature is 64 bytes. The Base64 text is what
    // the item keeps, and nothing is verified against the archive here.
    auto raw = decodeBase64(item.archiveSignature);
    if (!raw || raw->size() != 64) throw malformed();
    // count is asked first because fields["notes"] would insert an empty entry. An empty notes
    // element fails the https test.
    if (fields.count("notes")) {
        if (!fields["notes"].starts_with("https://") || !printable(fields["notes"])) throw malformed();
        item.releaseNotesURL = fields["notes"];
    }
    return item;
}

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

std::optional<long> parseBuild(std::string_view text) {
    // Nine digits at most keeps the value within a 32-bit long, so the loop cannot overflow. "142"
    // builds up as 1, 14, 142, and "0" falls to the leading zero test.
    if (text.empty() || text.size() > 9 || text[0] == '0') return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string feedBody(const std::vector<Item>& items) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n";
    for (const Item& item : items) {
        out += "  <item>\n";
        // The text as read is preferred; an item without it gets its number written out.
        out += "    <build>" + escaped(item.buildText.empty() ? std::to_string(item.build) : item.buildText) + "</build>\n";
        out += "    <version>" + escaped(item.displayVersion) + "</version>\n";
        out += "    <url>" + escaped(item.archiveURL) + "</url>\n";
        out += "    <length>" + std::to_string(item.length) + "</length>\n";
        out += "    <signature>" + escaped(item.archiveSignature) + "</signature>\n";
        if (item.releaseNotesURL) out += "    <notes>" + escaped(*item.releaseNotesURL) + "</notes>\n";
        out += "  </item>\n";
    }
    return out + "</updates>\n";
}

std::string signedFeed(const std::string& body, const std::string& privateKeyPEMFile) {
    std::string text = body;
    // readFeed accepts the signature line only at the start of a line. The newline is added before
    // signing, so the signature covers it.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string signature = signEd25519(privateKeyPEMFile, text);
    return text + std::string(kSignatureOpen) + signature + std::string(kSignatureClose);
}

std::vector<Item> readFeed(std::string_view bytes, const std::string& publicKey, bool requireSignature) {
    // The signature line: the feed's last line, exactly as signedFeed writes it.
    bool signatureSeen = false;
    if (bytes.ends_with(kSignatureClose)) {
        // With a 100-byte body and an 88-character signature the feed is 209 bytes: close is 204,
        // open is 100, the signature is the 88 bytes from 116, and the first 100 bytes are what it
        // must cover. rfind takes the last opener, so a similar comment earlier in the body is not
        // mistaken for it.
        std::size_t close = bytes.size() - kSignatureClose.size();
        std::size_t open = bytes.rfind(kSignatureOpen);
        if (open != std::string_view::npos && open <= close && (open == 0 || bytes[open - 1] == '\n')) {
            std::string_view signature = bytes.substr(open + kSignatureOpen.size(), close - open - kSignatureOpen.size());
            if (!verifyEd25519(publicKey, signature, bytes.substr(0, open))) throw frameworkError(kFeedSignature);
            signatureSeen = true;
        }
    }
    if (!signatureSeen && requireSignature) throw frameworkError(kFeedSignature);

    // No document type at all: nothing the feed needs comes from a DTD, and refusing it leaves no
    // entity to expand or external subset to fetch.
    if (bytes.find("<!DOCTYPE") != std::string_view::npos || bytes.find("<!ENTITY") != std::string_view::npos)
        throw malformed();
    // libxml2's global state is set up once, before any thread parses.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(bytes.data(), int(std::min<std::size_t>(bytes.size(), INT32_MAX)), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A failed parse gives a null document, since messages are silenced. The subset tests also
    // catch a document type the byte search cannot see, as in UTF-16 text.
    if (!doc || doc->intSubset || doc->extSubset) throw malformed();
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !named(root, "updates") || root->properties) throw malformed();

    std::vector<Item> items;
    std::set<long> builds;
    for (const xmlNode* child = root->children; child; child = child->next) {
        if (isBlank(child)) continue;
        if (!named(child, "item")) throw malformed();
        Item item = itemOf(child);
        // Builds are compared as numbers, and a repeat refuses the whole feed. A root without
        // items gives an empty list.
        if (!builds.insert(item.build).second) throw malformed();
        items.push_back(std::move(item));
    }
    return items;
}

// With our build 140, skipped 142 and items 141, 142 and 145, the floor is 142 and 145 is chosen;
// without 145 there is nothing. A skipped build below ours has no effect. The order of the items
// does not matter.
std::optional<Item> chooseItem(const std::vector<Item>& items, long ourBuild, std::optional<long> skippedBuild) {
    // A skipped build stands for itself and everything before it.
    long floor = std::max(ourBuild, skippedBuild.value_or(0));
    const Item* best = nullptr;
    for (const Item& item : items) {
        if (item.build <= floor) continue;
        if (!best || item.build > best->build) best = &item;
    }
    return best ? std::optional<Item>(*best) : std::nullopt;
}

}  // namespace qlupdate
