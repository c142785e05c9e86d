'''python-dbusmock template: a desktop portal whose Inhibit answers only after 1.5 s, the way a
hanging service looks to a caller that has to wait for it.'''

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('Inhibit', 'sua{sv}', 'o',
         'time.sleep(1.5); ret = dbus.ObjectPath("/org/freedesktop/portal/desktop/request/1_1/qv")'),
    ])
