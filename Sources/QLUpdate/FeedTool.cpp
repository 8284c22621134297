// ql-update-feed: signs an update archive and writes the signed feed that offers it.
//
//   ql-update-feed sign-archive --key KEY.pem ARCHIVE
//       prints the archive's Base64 Ed25519 signature
//   ql-update-feed write --key KEY.pem --out FEED --build N --version V --url URL --archive ARCHIVE
//                        [--notes URL] [--keep OLD-FEED --keep-key PUBLIC-KEY]
//       writes FEED offering the archive; --keep carries over the items of a verified earlier feed
//       (an item of the same build is replaced)
//   ql-update-feed public-key --key KEY.pem
//       prints the key's Base64 public key (the value of QLUPublicEDKey)
//   ql-update-feed verify --public-key KEY FEED
//       checks the feed as the program does and prints one line per item:
//       build, version, URL, length and archive signature
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "QLUpdate/Crypto.hpp"
#include "QLUpdate/Feed.hpp"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int usage() {
    std::cerr << "usage: ql-update-feed sign-archive --key KEY ARCHIVE\n"
                 "       ql-update-feed write --key KEY --out FEED --build N --version V --url URL --archive ARCHIVE\n"
                 "                            [--notes URL] [--keep OLD-FEED --keep-key PUBLIC-KEY]\n"
                 "       ql-update-feed public-key --key KEY\n"
                 "       ql-update-feed verify --public-key KEY FEED\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) return usage();
            options[arg.substr(2)] = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    auto need = [&](const char* name) -> const std::string& {
        auto it = options.find(name);
        if (it == options.end()) throw std::runtime_error(std::string("missing --") + name);
        return it->second;
    };
    try {
        if (command == "sign-archive") {
            if (positional.size() != 1) return usage();
            std::cout << qlupdate::signEd25519(need("key"), readFile(positional[0])) << "\n";
        } else if (command == "verify") {
            if (positional.size() != 1) return usage();
            for (const auto& item : qlupdate::readFeed(readFile(positional[0]), need("public-key"), true))
                std::cout << item.buildText << " " << item.displayVersion << " " << item.archiveURL << " " << item.length
                          << " " << item.archiveSignature << "\n";
        } else if (command == "public-key") {
            std::cout << qlupdate::publicKeyOf(need("key")) << "\n";
        } else if (command == "write") {
            std::string archive = readFile(need("archive"));
            qlupdate::Item item;
            auto build = qlupdate::parseBuild(need("build"));
            if (!build) throw std::runtime_error("the build must be a decimal number from 1 without leading zero");
            item.build = *build;
            item.buildText = need("build");
            item.displayVersion = need("version");
            item.archiveURL = need("url");
            item.length = archive.size();
            item.archiveSignature = qlupdate::signEd25519(need("key"), archive);
            if (options.count("notes")) item.releaseNotesURL = options["notes"];
            std::vector<qlupdate::Item> items;
            if (options.count("keep")) {
                for (auto& old : qlupdate::readFeed(readFile(options["keep"]), need("keep-key"), true))
                    if (old.build != item.build) items.push_back(std::move(old));
            }
            items.push_back(item);
            std::string feed = qlupdate::signedFeed(qlupdate::feedBody(items), need("key"));
            // The written feed must read back as it will be read by the program.
            qlupdate::readFeed(feed, qlupdate::publicKeyOf(need("key")), true);
            std::ofstream out(need("out"), std::ios::binary | std::ios::trunc);
            out << feed;
            if (!out.flush()) throw std::runtime_error("cannot write " + need("out"));
        } else {
            return usage();
        }
    } catch (const qlupdate::Error& error) {
        std::cerr << "ql-update-feed: " << error.message << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "ql-update-feed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
