/* The smallest sensible WebKitGTK 4.1 program: the start-up baseline that the
 * program is compared against. Nothing beyond a window, a web view and a URL.
 *
 * With --script FILE (every frame) or --top-script FILE (top frame only), it also
 * carries page scripts the way the program does: injected at document start and
 * evaluated again whenever a main-frame load starts or finishes. That shows what
 * the scripts themselves cost, apart from the rest of the program.
 *
 * With --cookies FILE it keeps its cookies in FILE (SQLite) from one start to the
 * next, so that it can come back signed in to a service as a browser does. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GPtrArray *scripts; /* their texts, for the evaluations */

static gboolean quit_on_signal(gpointer unused)
{
    (void)unused;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void evaluate_scripts(WebKitWebView *view, WebKitLoadEvent event, gpointer unused)
{
    (void)unused;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)
        return;
    for (guint i = 0; i < scripts->len; i++) {
        const char *text = g_ptr_array_index(scripts, i);
        webkit_web_view_evaluate_javascript(view, text, -1, NULL, NULL, NULL, NULL, NULL);
    }
}

int main(int argc, char **argv)
{
    g_set_prgname("cinevo-minimal-viewer");
    gtk_init(&argc, &argv);
    scripts = g_ptr_array_new_with_free_func(g_free);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--cookies") == 0) {
            webkit_cookie_manager_set_persistent_storage(
                webkit_web_context_get_cookie_manager(webkit_web_context_get_default()),
                argv[i + 1], WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
            continue;
        }
        WebKitUserContentInjectedFrames frames;
        if (strcmp(argv[i], "--script") == 0)
            frames = WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
        else if (strcmp(argv[i], "--top-script") == 0)
            frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        else
            break;
        gchar *text = NULL;
        GError *error = NULL;
        if (!g_file_get_contents(argv[i + 1], &text, NULL, &error)) {
            fprintf(stderr, "%s: %s\n", g_get_prgname(), error->message);
            return 2;
        }
        WebKitUserScript *script = webkit_user_script_new(
            text, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_ptr_array_add(scripts, text);
    }
    if (i != argc - 1) {
        fprintf(stderr, "usage: %s [--script FILE | --top-script FILE | --cookies FILE]... URL\n",
                g_get_prgname());
        return 2;
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    if (scripts->len)
        g_signal_connect(view, "load-changed", G_CALLBACK(evaluate_scripts), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[i]);

    /* The benchmark ends each run with SIGTERM; leaving the main loop lets
     * GTK and WebKit shut their helper processes down as on a normal close. */
    g_unix_signal_add(SIGTERM, quit_on_signal, NULL);
    g_unix_signal_add(SIGINT, quit_on_signal, NULL);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
