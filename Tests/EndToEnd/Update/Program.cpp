// The tests' build of the program that updates itself: the real program (its update configuration
// from its own seal, the framework in its bundle's Frameworks/) with the tests' build settings and
// two automation routes of its own, "/dialog" for the framework's dialogs and "/sheet" for the
// main window's sheets. It runs only from a sealed test bundle; the program's own build has none
// of this.
#include "../UpdateVariant/Routes.hpp"

int main(int argc, char** argv) {
    quillory::ShellVariant variant;
    variant.automationRoutes["/dialog"] = qltest::dialogRoute;
    variant.automationRoutes["/sheet"] = qltest::sheetRoute;
    variant.automationRoutes["/idle"] = qltest::idleRoute;
    return quillory::runApplication(argc, argv, std::move(variant));
}
