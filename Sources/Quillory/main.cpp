// The process entry: one application, one delegate, the main loop.
#include "Quillory/AppDelegate.hpp"

int main(int argc, char** argv) { return quillory::runApplication(argc, argv); }
