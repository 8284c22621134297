// ql-seal: seals a bundle folder with the maker's key, or checks a bundle's seal.
//   ql-seal seal BUNDLE --key PRIVATE.pem --identifier ID --team TEAM
//   ql-seal verify BUNDLE --identifier ID --team TEAM --public-key BASE64
#include <cstdio>
#include <map>
#include <string>

#include "QLSeal/Seal.hpp"

namespace {

int usage() {
    std::fputs("usage: ql-seal seal BUNDLE --key PRIVATE.pem --identifier ID --team TEAM\n"
               "       ql-seal verify BUNDLE --identifier ID --team TEAM --public-key BASE64\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string command = argv[1], bundle = argv[2];
    std::map<std::string, std::string> options;
    for (int i = 3; i < argc; i += 2) {
        std::string name = argv[i];
        if (i + 1 >= argc || name.rfind("--", 0) != 0) return usage();
        options[name.substr(2)] = argv[i + 1];
    }
    auto need = [&](std::initializer_list<const char*> names) {
        if (options.size() != names.size()) return false;
        for (const char* name : names)
            if (!options.count(name)) return false;
        return true;
    };
    try {
        if (command == "seal" && need({"key", "identifier", "team"})) {
            qlseal::writeSeal(bundle, options["key"], options["identifier"], options["team"]);
            return 0;
        }
        if (command == "verify" && need({"identifier", "team", "public-key"})) {
            qlseal::verifyBundle(bundle, {options["identifier"], options["team"], options["public-key"]});
            std::puts("sealed");
            return 0;
        }
    } catch (const qlseal::SealError& error) {
        std::fprintf(stderr, "ql-seal: %s\n", error.what());
        return 1;
    }
    return usage();
}
