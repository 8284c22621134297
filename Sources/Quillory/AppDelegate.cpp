#include "Quillory/AppDelegate.hpp"

#include <gtk/gtk.h>

namespace quillory {

int runApplication(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("app.quillory.Quillory", G_APPLICATION_NON_UNIQUE);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}

}  // namespace quillory
