/* The smallest sensible WebKitGTK 4.1 program: the start-up baseline that the
 * program is compared against. Nothing beyond a window, a web view and a URL. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean quit_on_signal(gpointer unused)
{
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    g_set_prgname("cinevo-minimal-viewer");
    gtk_init(&argc, &argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", g_get_prgname());
        return 2;
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);

    /* The benchmark ends each run with SIGTERM; leaving the main loop lets
     * GTK and WebKit shut their helper processes down as on a normal close. */
    g_unix_signal_add(SIGTERM, quit_on_signal, NULL);
    g_unix_signal_add(SIGINT, quit_on_signal, NULL);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
