#!/usr/bin/python3
"""A desktop file manager as the session bus shows one: org.freedesktop.FileManager1 with its
ShowItems(as uris, s startup_id) call, as Nautilus, Dolphin and Thunar offer it. Each call's
addresses are appended to RECORD, one a line; "ready" goes to standard output once the name is
owned. Usage: file_manager.py RECORD
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
record = sys.argv[1]
loop = GLib.MainLoop()


def called(connection, sender, path, interface, method, parameters, invocation):
    uris, _startup_id = parameters.unpack()
    with open(record, "a") as out:
        for uri in uris:
            out.write(f"{method} {uri}\n")
    invocation.return_value(None)


def bus_acquired(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], called, None, None)


def name_acquired(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, bus_acquired,
                 name_acquired, lambda *_: loop.quit())
loop.run()
