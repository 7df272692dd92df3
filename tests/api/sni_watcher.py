"""A stand-in StatusNotifierWatcher on the session bus named by argv[1] (the part of a desktop's
panel that tray icons register with). Prints "READY" once it owns its name, then one line
"ITEM <sender> <service>" for each registration and "GONE <sender>" when the bus connection of a
registered item ends, and runs until it is killed."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])


class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items: dict[str, str] = {}  # sender -> service
        bus.add_signal_receiver(self.owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus",
                                path="/org/freedesktop/DBus")

    def owner_changed(self, name, old, new):
        name = str(name)
        if not new and name in self.items:
            del self.items[name]
            print("GONE", name, flush=True)

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items[str(sender)] = str(service)
        print("ITEM", sender, service, flush=True)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems":
                dbus.Array([f"{s}{p}" for s, p in self.items.items()], signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0)}


watcher = Watcher()
name = dbus.service.BusName(IFACE, bus=bus)
print("READY", flush=True)
GLib.MainLoop().run()
