// What GNOME Shell keeps to itself and zelk-screen needs: the window list with pids and rectangles, activation,
// moving and resizing, exact text, and the window on top at a point. A small fixed D-Bus interface on the
// shell's own connection: no call evaluates code, every argument is data, and only the executables named in
// the file `allowed-executables` beside this one (the installed zelk-screen and zelk-screen-mcp) are served.
'use strict';

const { Gio, GLib, Meta } = imports.gi;
const Main = imports.ui.main;
const ExtensionUtils = imports.misc.extensionUtils;

const OBJECT_PATH = '/org/zelk/Screen/Shell';
const INTERFACE = `<node>
  <interface name="org.zelk.Screen.Shell1">
    <method name="ListWindows"><arg type="s" direction="out" name="windows"/></method>
    <method name="ListMonitors"><arg type="s" direction="out" name="monitors"/></method>
    <method name="Activate">
      <arg type="u" direction="in" name="id"/><arg type="b" direction="out" name="done"/>
    </method>
    <method name="MoveResize">
      <arg type="u" direction="in" name="id"/>
      <arg type="i" direction="in" name="x"/><arg type="i" direction="in" name="y"/>
      <arg type="i" direction="in" name="width"/><arg type="i" direction="in" name="height"/>
      <arg type="b" direction="out" name="done"/>
    </method>
    <method name="CommitText">
      <arg type="s" direction="in" name="text"/><arg type="b" direction="out" name="done"/>
    </method>
    <method name="WindowAt">
      <arg type="i" direction="in" name="x"/><arg type="i" direction="in" name="y"/>
      <arg type="u" direction="out" name="id"/>
    </method>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;
const VERSION = 1;
const ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied';
const INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs';
// Longer texts are typed in pieces by the caller; one commit stays a small message.
const LONGEST_TEXT = 4096;
const LARGEST_COORDINATE = 1 << 20;

const TYPE_NAMES = new Map([
    [Meta.WindowType.NORMAL, 'normal'], [Meta.WindowType.DESKTOP, 'desktop'], [Meta.WindowType.DOCK, 'dock'],
    [Meta.WindowType.DIALOG, 'dialog'], [Meta.WindowType.MODAL_DIALOG, 'modal-dialog'],
    [Meta.WindowType.TOOLBAR, 'toolbar'], [Meta.WindowType.MENU, 'menu'], [Meta.WindowType.UTILITY, 'utility'],
    [Meta.WindowType.SPLASHSCREEN, 'splashscreen'], [Meta.WindowType.DROPDOWN_MENU, 'dropdown-menu'],
    [Meta.WindowType.POPUP_MENU, 'popup-menu'], [Meta.WindowType.TOOLTIP, 'tooltip'],
    [Meta.WindowType.NOTIFICATION, 'notification'], [Meta.WindowType.COMBO, 'combo'],
    [Meta.WindowType.DND, 'dnd'], [Meta.WindowType.OVERRIDE_OTHER, 'override-other'],
]);

function rectangle(rect) {
    return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
}

// Every window the shell manages, front to back.
function windowsFrontToBack() {
    const windows = global.get_window_actors().map(actor => actor.get_meta_window()).filter(window => window);
    return global.display.sort_windows_by_stacking(windows).reverse();
}

function findWindow(id) {
    return windowsFrontToBack().find(window => window.get_stable_sequence() === id) ?? null;
}

function describe(window, activeWorkspace) {
    const workspace = window.get_workspace();
    return {
        // The stable sequence numbers windows as they appear and fits 32 bits, as window ids do elsewhere.
        id: window.get_stable_sequence(),
        // The shell's own id, which its screen cast names a window by.
        windowId: window.get_id(),
        pid: window.get_pid(),
        title: window.get_title() ?? '',
        wmClass: window.get_wm_class() ?? '',
        wmClassInstance: window.get_wm_class_instance() ?? '',
        appId: window.get_gtk_application_id() ?? window.get_sandboxed_app_id() ?? '',
        frame: rectangle(window.get_frame_rect()),
        buffer: rectangle(window.get_buffer_rect()),
        client: rectangle(window.frame_rect_to_client_rect(window.get_frame_rect())),
        type: TYPE_NAMES.get(window.get_window_type()) ?? 'other',
        focused: window.has_focus(),
        minimized: window.minimized,
        fullscreen: window.is_fullscreen(),
        maximized: window.get_maximized() !== 0,
        above: window.is_above(),
        skipTaskbar: window.is_skip_taskbar(),
        workspace: window.is_on_all_workspaces() || !workspace ? -1 : workspace.index(),
        onActiveWorkspace: window.located_on_workspace(activeWorkspace),
        showing: window.showing_on_its_workspace() && window.located_on_workspace(activeWorkspace),
        monitor: window.get_monitor(),
        clientType: window.get_client_type() === Meta.WindowClientType.X11 ? 'x11' : 'wayland',
    };
}

function readAllowed(directory) {
    try {
        const [, bytes] = directory.get_child('allowed-executables').load_contents(null);
        return new TextDecoder().decode(bytes).split('\n').map(line => line.trim())
            .filter(line => line.startsWith('/'));
    } catch (e) {
        return [];
    }
}

class ShellService {
    constructor(allowed) {
        this._allowed = new Set(allowed);
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
    }

    get Version() {
        return VERSION;
    }

    export() {
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
    }

    unexport() {
        this._exported.unexport();
    }

    // Runs `answer` for the call only when the caller's executable is an allowed one; `answer` gives the reply's
    // values (a GLib.Variant) or throws an Error whose message is the refusal.
    _serve(invocation, answer) {
        const sender = invocation.get_sender();
        Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
            Gio.DBusCallFlags.NONE, 1000, null, (connection, result) => {
                let executable = null;
                try {
                    const [pid] = connection.call_finish(result).deepUnpack();
                    executable = GLib.file_read_link(`/proc/${pid}/exe`);
                } catch (e) {
                    executable = null;
                }
                if (executable === null || !this._allowed.has(executable)) {
                    invocation.return_dbus_error(ACCESS_DENIED,
                        `zelk-screen's shell extension serves only ${[...this._allowed].join(', ') || 'no program'}` +
                        ` (listed in its allowed-executables); the caller is ${executable ?? 'unknown'}`);
                    return;
                }
                try {
                    invocation.return_value(answer());
                } catch (e) {
                    invocation.return_dbus_error(INVALID_ARGS, e.message);
                }
            });
    }

    ListWindowsAsync(params, invocation) {
        this._serve(invocation, () => {
            const active = global.workspace_manager.get_active_workspace();
            const windows = windowsFrontToBack().map(window => describe(window, active));
            // While the overview or a modal part of the shell (a menu, a dialog) is up, the shell takes the keys,
            // whichever window has the focus.
            const shellHasKeys = Main.overview.visible || Main.modalCount > 0;
            return new GLib.Variant('(s)', [JSON.stringify({ windows, shellHasKeys })]);
        });
    }

    ListMonitorsAsync(params, invocation) {
        this._serve(invocation, () => {
            const display = global.display;
            const active = global.workspace_manager.get_active_workspace();
            const monitors = [];
            for (let index = 0; index < display.get_n_monitors(); index++) {
                monitors.push({
                    index,
                    geometry: rectangle(display.get_monitor_geometry(index)),
                    workArea: rectangle(active.get_work_area_for_monitor(index)),
                    scale: display.get_monitor_scale(index),
                });
            }
            return new GLib.Variant('(s)', [JSON.stringify({ primary: display.get_primary_monitor(), monitors })]);
        });
    }

    ActivateAsync([id], invocation) {
        this._serve(invocation, () => {
            const window = findWindow(id);
            if (window !== null)
                Main.activateWindow(window);
            return new GLib.Variant('(b)', [window !== null]);
        });
    }

    MoveResizeAsync([id, x, y, width, height], invocation) {
        this._serve(invocation, () => {
            for (const value of [x, y, width, height]) {
                if (Math.abs(value) > LARGEST_COORDINATE)
                    throw new Error(`${value} is beyond the coordinates a screen has`);
            }
            const window = findWindow(id);
            if (window === null)
                return new GLib.Variant('(b)', [false]);
            // A maximized or full-screen window keeps its size until it is neither.
            if (window.is_fullscreen())
                window.unmake_fullscreen();
            if (window.get_maximized() !== 0)
                window.unmaximize(Meta.MaximizeFlags.BOTH);
            const frame = window.get_frame_rect();
            window.move_resize_frame(false, x, y, width > 0 ? width : frame.width, height > 0 ? height : frame.height);
            return new GLib.Variant('(b)', [true]);
        });
    }

    CommitTextAsync([text], invocation) {
        this._serve(invocation, () => {
            if (text.length > LONGEST_TEXT)
                throw new Error(`a text of ${text.length} characters is longer than one commit takes (${LONGEST_TEXT})`);
            // Without a text input that has the focus the commit would go nowhere: the caller is told instead.
            const method = Main.inputMethod;
            if (!method || !method.currentFocus)
                return new GLib.Variant('(b)', [false]);
            method.commit(text);
            return new GLib.Variant('(b)', [true]);
        });
    }

    WindowAtAsync([x, y], invocation) {
        this._serve(invocation, () => {
            const active = global.workspace_manager.get_active_workspace();
            const found = windowsFrontToBack().find(window => {
                if (window.minimized || !window.showing_on_its_workspace() || !window.located_on_workspace(active))
                    return false;
                const frame = window.get_frame_rect();
                return x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height;
            });
            return new GLib.Variant('(u)', [found ? found.get_stable_sequence() : 0]);
        });
    }
}

class Extension {
    enable() {
        const me = ExtensionUtils.getCurrentExtension();
        this._service = new ShellService(readAllowed(me.dir));
        this._service.export();
    }

    disable() {
        this._service?.unexport();
        this._service = null;
    }
}

// eslint-disable-next-line no-unused-vars
function init() {
    return new Extension();
}
