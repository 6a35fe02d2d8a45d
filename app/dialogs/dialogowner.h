#pragma once
// The window a dialog belongs to when the IO component asks for it through
// a hook (the format options, the print preview, the scanner choice) and
// no parent is handed over.

class QWidget;

// The editor's main window, which lives as long as the editor; nullptr
// when none is shown (the dialog then stands alone). Never the active
// window: that may be a dialog already handed to its deletion (the save
// dialog is taken down when the event loop is next idle, which can happen
// inside the new dialog's own loop), and a dialog made on the stack and
// parented to it would be freed with it.
QWidget* DialogOwner();
