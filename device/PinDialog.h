#pragma once

// A small GTK+ 2 window that asks the user for a PIN: a label, a hidden
// entry of at most 20 characters, and the buttons OK and Cancel.

#include <string>

typedef struct _GtkWidget GtkWidget;

class pindlg {
public:
    pindlg();

    // Builds the dialog and runs the GTK main loop until the window is
    // destroyed. Without a display to open, returns at once and the PIN
    // stays empty.
    void showinputdialog();

    // The PIN as typed; empty when the dialog was cancelled or not shown.
    std::string getinput();

    // Signal handlers; dialog is the pindlg. Enter and OK accept a non-empty
    // PIN and close the window; an empty entry brings up a message box and
    // keeps the dialog open. Cancel closes it with the PIN left empty.
    static void enter_callback(GtkWidget* widget, void* dialog);
    static void ok_button_clicked_callback(GtkWidget* widget, void* dialog);
    static void cancel_button_clicked_callback(GtkWidget* widget, void* dialog);

    // A modal message box without a parent: type 1 asks with Yes and No, any
    // other type informs with OK. Runs until answered; the answer is not
    // returned. Shows nothing without a display.
    static void MessageBox(const char* text, const char* title, int type);

private:
    void accept();

    GtkWidget* m_window;
    GtkWidget* m_entry;
    char m_pin[1024];
};
