/*
 * Asks for a PIN in a modal-style GTK loop and keeps the typed text in the object for getinput to
 * read afterwards. showinputdialog clears the earlier PIN, builds the window and runs gtk_main.
 * The handlers receive the pindlg as user data. Accepting copies the entry into m_pin and destroys
 * the window; Cancel destroys it without copying. Either way the window's destroy signal quits
 * gtk_main, so showinputdialog returns only once the window is gone.
 */
#include "PinDialog.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

const char kProgramName[] = "Inkrelay";
const int kPinMaxChars = 20;

// Opens the display on first use. Without one, GTK stays down and the
// caller shows nothing: a missing display must not end the process.
bool StartGtk(int* argc, char*** argv)
{
    return gtk_init_check(argc, argv) != FALSE;
}

}  // namespace

pindlg::pindlg() : m_window(nullptr), m_entry(nullptr)
{
    memset(m_pin, 0, sizeof m_pin);
}

std::string pindlg::getinput()
{
    return std::string(m_pin);
}

void pindlg::showinputdialog()
{
    // Reset first, so a dialog that is cancelled or cannot be shown leaves getinput empty rather
    // than returning an earlier PIN.
    m_window = nullptr;
    m_entry = nullptr;
    memset(m_pin, 0, sizeof m_pin);

    // GTK takes the program name from the argument vector; it may keep
    // pointers into it until the main loop ends.
    int argc = 1;
    char** argv = new char*[2];
    argv[0] = new char[sizeof kProgramName];
    memcpy(argv[0], kProgramName, sizeof kProgramName);
    argv[1] = nullptr;
    // gtk_init_check may rewrite argc and argv, so the allocated array and name are kept here to
    // be freed afterwards.
    char** held = argv;
    char* name = argv[0];

    // Without a display nothing is built and the PIN stays empty.
    if (StartGtk(&argc, &argv)) {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        gtk_widget_set_size_request(m_window, 200, 70);
        // Every way the window goes (accept, Cancel, the window manager) ends gtk_main through
        // this signal.
        g_signal_connect(G_OBJECT(m_window), "destroy", G_CALLBACK(gtk_main_quit), nullptr);

        GtkWidget* vbox = gtk_vbox_new(TRUE, 3);
        GtkWidget* label = gtk_label_new("Please input PIN:");
        gtk_box_pack_start(GTK_BOX(vbox), label, TRUE, TRUE, 0);

        m_entry = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(m_entry), FALSE);
        gtk_entry_set_max_length(GTK_ENTRY(m_entry), kPinMaxChars);
        // this is handed to the handlers, so the object must stay alive while gtk_main runs.
        g_signal_connect(G_OBJECT(m_entry), "activate", G_CALLBACK(enter_callback), this);
        gtk_box_pack_start(GTK_BOX(vbox), m_entry, TRUE, TRUE, 0);

        GtkWidget* hbox = gtk_hbox_new(TRUE, 3);
        GtkWidget* ok = gtk_button_new_with_label("OK");
        g_signal_connect(G_OBJECT(ok), "clicked", G_CALLBACK(ok_button_clicked_callback), this);
        gtk_box_pack_start(GTK_BOX(hbox), ok, TRUE, TRUE, 0);
        GtkWidget* cancel = gtk_button_new_with_label("Cancel");
        g_signal_connect(G_OBJECT(cancel), "clicked", G_CALLBACK(cancel_button_clicked_callback),
                         this);
        gtk_box_pack_start(GTK_BOX(hbox), cancel, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(vbox), hbox, TRUE, TRUE, 0);

        gtk_container_add(GTK_CONTAINER(m_window), vbox);
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(m_window), TRUE);
        gtk_widget_show_all(m_window);

        GdkWindow* gdkWindow = gtk_widget_get_window(m_window);
        printf("gdk window [%d]\n", static_cast<int>(GDK_WINDOW_XID(gdkWindow)));
        gdk_window_set_type_hint(gdkWindow, GDK_WINDOW_TYPE_HINT_MENU);
        gtk_main();
    }

    m_window = nullptr;
    m_entry = nullptr;
    // The saved pointers are freed, not argv, which GTK may have changed.
    delete[] name;
    delete[] held;
}

void pindlg::accept()
{
    // m_entry is null once the window has been closed.
    const char* text = m_entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(m_entry)) : nullptr;
    if (text == nullptr || text[0] == '\0') {
        MessageBox("PIN码不能为空", "消息", 0);
        return;
    }
    // Copies at most 1023 bytes and terminates explicitly, because strncpy leaves a longer source
    // unterminated.
    strncpy(m_pin, text, sizeof m_pin - 1);
    m_pin[sizeof m_pin - 1] = '\0';
    GtkWidget* window = m_window;
    // Pointers are cleared before the destroy, so the object never holds widgets that destroy
    // frees.
    m_window = nullptr;
    m_entry = nullptr;
    if (window != nullptr)
        gtk_widget_destroy(window);
}

void pindlg::enter_callback(GtkWidget*, void* dialog)
{
    static_cast<pindlg*>(dialog)->accept();
}

void pindlg::ok_button_clicked_callback(GtkWidget*, void* dialog)
{
    static_cast<pindlg*>(dialog)->accept();
}

void pindlg::cancel_button_clicked_callback(GtkWidget*, void* dialog)
{
    pindlg* self = static_cast<pindlg*>(dialog);
    GtkWidget* window = self->m_window;
    self->m_window = nullptr;
    self->m_entry = nullptr;
    if (window != nullptr)
        gtk_widget_destroy(window);
}

void pindlg::MessageBox(const char* text, const char* title, int type)
{
    // GTK is started here too, so a message box works even when no PIN dialog ran.
    if (!StartGtk(nullptr, nullptr))
        return;
    GtkWidget* box = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, type == 1 ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        type == 1 ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text != nullptr ? text : "");
    gtk_window_set_title(GTK_WINDOW(box), title != nullptr ? title : "");
    // Runs a nested loop until the user answers; the response is discarded.
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}
