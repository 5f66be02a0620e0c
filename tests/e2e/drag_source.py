"""A small window that offers one file for dragging, as a file manager does.

    drag_source.py X Y FILE_URI     shows a 160x160 window at X, Y; prints "ready" once shown
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    x, y, uri = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    win = Gtk.Window(title="drag source")
    win.set_default_size(160, 160)
    win.move(x, y)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="file"))
    win.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()
    area.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris([uri]))
    win.connect("destroy", Gtk.main_quit)
    win.connect("map-event", lambda *_: print("ready", flush=True))
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
