#!/usr/bin/python3
"""The Qt 5 toolkit fixture: the widgets and protocol of fixture_protocol.py. Its File > Open... runs the modal
dialog in a nested event loop (QDialog.exec_), inside the handler of the menu action. Qt reads its accessibility
switch only when it starts: it is set here unless the caller chose otherwise."""
import os
import sys

os.environ.setdefault("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")
if os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    os.environ.setdefault("QT_QPA_PLATFORM", "xcb")

from PyQt5.QtCore import QEvent, QObject, QPoint, QSocketNotifier  # noqa: E402
from PyQt5.QtGui import QKeySequence  # noqa: E402
from PyQt5.QtWidgets import (QApplication, QCheckBox, QComboBox, QDialog, QHBoxLayout, QLineEdit,  # noqa: E402
                             QLabel, QListWidget, QMainWindow, QPushButton, QStyle, QStyleOptionButton,
                             QVBoxLayout, QWidget)

import fixture_protocol as protocol  # noqa: E402
from fixture_protocol import report  # noqa: E402


class Keys(QObject):
    def eventFilter(self, target, event):
        # Every key press reaches the window first, then the widget: report it once, at the window.
        if event.type() == QEvent.KeyPress and target.isWindowType():
            report(event="key", key=QKeySequence(event.key()).toString() or event.text())
        return False


class Dialog(QDialog):
    def showEvent(self, event):
        super().showEvent(event)
        report(event="dialog", state="opened")


class Window(QMainWindow):
    """Ready once the window manager has placed and activated the window, so that `where` answers where it is."""

    ready = False

    def changeEvent(self, event):
        super().changeEvent(event)
        if event.type() == QEvent.ActivationChange and self.isActiveWindow() and not self.ready:
            self.ready = True
            report(event="ready")


class Fixture:
    def __init__(self, application):
        self.application = application
        self.widgets = {}
        self.dialog = None
        self.keys = Keys()
        application.installEventFilter(self.keys)
        self.window = Window()
        self.window.setWindowTitle(protocol.TITLE)
        self.window.resize(640, 480)
        opening = self.window.menuBar().addMenu(protocol.MENU).addAction(protocol.MENU_ITEM)
        opening.triggered.connect(self.open_dialog)

        central = QWidget()
        outer = QVBoxLayout(central)
        self.window.setCentralWidget(central)
        row = QHBoxLayout()
        outer.addLayout(row)
        button = self.named(QPushButton(protocol.BUTTON), protocol.BUTTON)
        button.clicked.connect(lambda: report(event="clicked", widget=protocol.BUTTON))
        row.addWidget(button)
        check = self.named(QCheckBox(protocol.CHECK), protocol.CHECK)
        check.toggled.connect(lambda active: report(event="toggled", widget=protocol.CHECK, active=active))
        row.addWidget(check)
        combo = self.named(QComboBox(), protocol.COMBO)
        combo.addItems(protocol.COLOURS)
        combo.currentIndexChanged.connect(lambda i: report(event="selected", widget=protocol.COMBO,
                                                           item=combo.itemText(i)))
        row.addWidget(combo)
        row.addStretch()

        entry = self.named(QLineEdit(), protocol.ENTRY)
        entry.textChanged.connect(lambda text: report(event="changed", widget=protocol.ENTRY, text=text))
        outer.addWidget(entry)

        rows = self.named(QListWidget(), protocol.LIST)
        rows.addItems(protocol.ROWS)
        rows.setMinimumSize(240, 160)
        rows.currentTextChanged.connect(lambda text: report(event="selected", widget=protocol.LIST, item=text))
        outer.addWidget(rows)

        self.requests = protocol.Requests(self)
        self.notifier = QSocketNotifier(0, QSocketNotifier.Read)
        self.notifier.activated.connect(self.readable)
        self.window.show()

    def named(self, widget, name):
        widget.setAccessibleName(name)
        self.widgets[name] = widget
        return widget

    def readable(self):
        if not self.requests.readable():
            self.notifier.setEnabled(False)

    def open_dialog(self):
        self.dialog = Dialog(self.window)
        self.dialog.setWindowTitle(protocol.DIALOG_TITLE)
        layout = QVBoxLayout(self.dialog)
        layout.addWidget(QLabel("Nothing to open."))
        close = QPushButton(protocol.CLOSE)
        close.clicked.connect(self.dialog.accept)
        layout.addWidget(close)
        self.dialog.exec_()  # Escape rejects, Close accepts: either ends the nested loop
        self.dialog.deleteLater()
        self.dialog = None
        report(event="dialog", state="closed")

    def where(self, name):
        widget = self.widgets[name]
        origin = widget.mapToGlobal(QPoint(0, 0))
        where = {"x": origin.x(), "y": origin.y(), "width": widget.width(), "height": widget.height()}
        if isinstance(widget, QCheckBox):
            # Qt gives its accessibility layer a check box's clickable part: the box and its label.
            option = QStyleOptionButton()
            widget.initStyleOption(option)
            inner = widget.style().subElementRect(QStyle.SE_CheckBoxClickRect, option, widget).translated(origin)
            where["inner"] = {"x": inner.x(), "y": inner.y(), "width": inner.width(), "height": inner.height()}
        return where

    def text(self, name):
        widget = self.widgets[name]
        return widget.currentText() if isinstance(widget, QComboBox) else widget.text()

    def focus(self, name):
        widget = self.widgets[name]
        widget.setFocus()
        if isinstance(widget, QLineEdit):
            widget.clear()

    def focused(self):
        focus = self.application.focusWidget()
        return next((n for n, w in self.widgets.items() if w is focus), None)

    def dialog_open(self):
        return self.dialog is not None

    def quit(self):
        self.application.quit()


if __name__ == "__main__":
    application = QApplication(sys.argv)
    fixture = Fixture(application)
    sys.exit(application.exec_())
