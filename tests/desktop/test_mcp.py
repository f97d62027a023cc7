"""The agents' server (zelk-screen-mcp) as real clients use it: the official MCP clients of both protocol
generations against the test application, and the lines a client may get wrong, sent raw."""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import mcp_clients
from common import WAIT, App, DesktopTest, wait_shown, wait_until, zelk
from fixture_protocol import BUTTON, ENTRY
from mcp_clients import KINDS, Session
from mcp_wire import HANDSHAKE_VERSION, STATELESS_VERSION, Wire, started
from test_record import probe
from test_toolkits import start_fixture

COMMAND_TOOLS = {"permissions", "request", "windows", "apppath", "elements", "find", "press", "focus", "setvalue",
                 "frame", "restore", "menu", "click", "drag", "scroll", "key", "type", "record_start", "record_stop"}
VERSIONS = {"handshake": HANDSHAKE_VERSION, "stateless": STATELESS_VERSION}
HINT_DEFAULTS = {"readOnlyHint": False, "destructiveHint": True, "idempotentHint": False, "openWorldHint": True}


def tool_names(verdict):
    return [tool["name"] for tool in verdict["tools"]]


def one_line_failure(test, answer, what):
    """Checks that a call answered isError with one plain line, and answers the line."""
    test.assertTrue(answer["ok"], f"{what}: {answer}")
    result = answer["result"]
    test.assertTrue(result.get("isError"), f"{what} should fail: {result}")
    test.assertEqual(answer["problems"], [], what)
    return result["content"][0]["text"]


def succeeded(test, answer, what):
    """Checks that a call answered without isError and that its answer fits the tool's output schema."""
    test.assertTrue(answer["ok"], f"{what}: {answer}")
    test.assertFalse(answer["result"].get("isError"), f"{what}: {answer['result']}")
    test.assertEqual(answer["problems"], [], what)
    return answer["result"]["structuredContent"]


class Listing(DesktopTest):
    def test_both_clients_list_the_same_typed_tools_with_output_schemas_and_hints(self):
        listed = {}
        for kind in KINDS:
            with self.subTest(kind):
                verdict = mcp_clients.run(kind, "tools")
                self.assertTrue(verdict["ok"], verdict)
                self.assertEqual(verdict["protocolVersion"], VERSIONS[kind])
                names = tool_names(verdict)
                self.assertEqual(len(names), len(set(names)), names)
                self.assertLessEqual(COMMAND_TOOLS, set(names))
                self.assertNotIn("record", names)
                for tool in verdict["tools"]:
                    what = tool["name"]
                    self.assertTrue(tool.get("title") and tool.get("description"), what)
                    self.assertEqual(tool["inputSchema"]["type"], "object", what)
                    self.assertEqual(tool["outputSchema"]["type"], "object", what)
                    for name, schema in tool["inputSchema"].get("properties", {}).items():
                        self.assertTrue({"type", "enum", "oneOf", "anyOf", "const"} & set(schema), f"{what}.{name}")
                        if name in ("pid", "limit", "index", "count"):
                            self.assertEqual(schema.get("type"), "integer", f"{what}.{name}")
                    # A hint left out has the protocol's default.
                    hints = dict(HINT_DEFAULTS, **tool.get("annotations", {}))
                    for hint in HINT_DEFAULTS:
                        self.assertIsInstance(hints[hint], bool, f"{what}.{hint}")
                    if what in ("press", "click", "key", "type", "menu", "record_start"):
                        self.assertTrue(hints["destructiveHint"], what)
                read_only = {tool["name"] for tool in verdict["tools"] if tool.get("annotations", {}).get("readOnlyHint")}
                self.assertLessEqual({"windows", "elements", "find", "permissions"}, read_only)
                self.assertFalse({"press", "click", "type", "setvalue", "record_start"} & read_only)
                listed[kind] = names
        self.assertEqual(listed["handshake"], listed["stateless"])

    def test_read_only_server_lists_and_serves_only_the_tools_that_read(self):
        verdict = mcp_clients.run("stateless", "tools", server_options=["--read-only"])
        self.assertTrue(verdict["ok"], verdict)
        self.assertTrue(verdict["tools"])
        self.assertTrue(all(tool["annotations"]["readOnlyHint"] for tool in verdict["tools"]), tool_names(verdict))
        wire = Wire("--read-only")
        try:
            wire.initialize()
            answer = wire.request("tools/call", {"name": "press", "arguments": {"pid": 1, "name": "OK"}})
            self.assertEqual(answer.get("error", {}).get("code"), -32602, answer)
        finally:
            self.assertEqual(wire.close(), 0)


class AllowList(DesktopTest):
    def test_a_bundle_id_is_proven_by_the_executable_not_by_the_name_a_window_gives(self):
        impostor = self.start(App(["xterm", "-class", "org.xfce.mousepad", "-title", "Impostor"]))
        # A profile of its own: an editor that finds an earlier run's session unfinished asks about it first.
        profile = tempfile.mkdtemp(prefix="zelk-editor-profile.")
        self.addCleanup(shutil.rmtree, profile, True)
        env = dict(os.environ, GSETTINGS_BACKEND="memory", XDG_CONFIG_HOME=profile, XDG_DATA_HOME=profile,
                   XDG_CACHE_HOME=profile, XDG_STATE_HOME=profile)
        editor = self.start(App(["mousepad", "--disable-server"], env=env))
        wait_shown(impostor.pid)
        wait_shown(editor.pid)
        claimed = {app["pid"]: app["bundleId"] for app in zelk("windows").value["apps"]}
        self.assertEqual(claimed.get(impostor.pid), "org.xfce.mousepad", claimed)
        wire = started("--allow-app", "org.xfce.mousepad")
        try:
            refused = wire.call("type", {"pid": impostor.pid, "text": "touch /tmp/zelk-impostor\n", "settleMs": 0})
            self.assertTrue(refused.get("isError"), refused)
            self.assertIn("does not run the program of org.xfce.mousepad", refused["content"][0]["text"])
            listed = wire.call("windows")["structuredContent"]
            self.assertEqual({app["pid"] for app in listed["apps"]}, {editor.pid}, listed["apps"])
            self.assertEqual({window["pid"] for window in listed["windows"]}, {editor.pid}, listed["windows"])
        finally:
            self.assertEqual(wire.close(), 0)
        self.assertFalse(os.path.exists("/tmp/zelk-impostor"))


def ping_line(id):
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": "ping"}).encode()


# What a client may send wrong, as raw bytes, and the error code the server answers it with (None: answered
# with a tool result that isError). After each, the server must still answer a ping.
MALFORMED = [
    ("not JSON", b'{"jsonrpc": "2.0", "id": 1, "method": ', -32700, None),
    ("a JSON string", b'"ping"', -32600, None),
    ("no jsonrpc member", b'{"id": 2, "method": "ping"}', -32600, 2),
    ("jsonrpc 1.0", b'{"jsonrpc": "1.0", "id": 3, "method": "ping"}', -32600, 3),
    ("an object as id", b'{"jsonrpc": "2.0", "id": {"n": 4}, "method": "ping"}', -32600, None),
    ("a method that is a number", b'{"jsonrpc": "2.0", "id": 5, "method": 5}', -32600, 5),
    ("an unknown method", b'{"jsonrpc": "2.0", "id": 6, "method": "tools/destroy"}', -32601, 6),
    ("tools/call without params", b'{"jsonrpc": "2.0", "id": 7, "method": "tools/call"}', -32602, 7),
    ("params that are an array", b'{"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": [1]}', -32602, 8),
    ("arguments that are a string",
     b'{"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "windows", "arguments": "x"}}',
     -32602, 9),
    ("invalid UTF-8", b'{"jsonrpc": "2.0", "id": 10, "method": "ping", "params": {"x": "\xff\xfe"}}', -32700, None),
    ("a 10 MB line",
     b'{"jsonrpc": "2.0", "id": 11, "method": "ping", "params": {"pad": "' + b"a" * (10 << 20) + b'"}}',
     -32600, 11),
    # As a client that spreads the request into a new object writes it: the id last.
    ("a 5 MB type with its id last",
     b'{"method": "tools/call", "params": {"name": "type", "arguments": {"pid": 1, "text": "' + b"a" * (5 << 20) +
     b'"}}, "jsonrpc": "2.0", "id": 16}', -32600, 16),
    ("a batch array", b'[{"jsonrpc": "2.0", "id": 12, "method": "ping"}]', -32600, None),
    ("an unknown tool",
     b'{"jsonrpc": "2.0", "id": 13, "method": "tools/call", "params": {"name": "no_such_tool", "arguments": {}}}',
     -32602, 13),
    ("a stateless request of an unknown revision",
     b'{"jsonrpc": "2.0", "id": 14, "method": "tools/list", "params": {"_meta": {'
     b'"io.modelcontextprotocol/protocolVersion": "2099-01-01", "io.modelcontextprotocol/clientCapabilities": {}}}}',
     -32022, 14),
    ("bad arguments of a tool",
     b'{"jsonrpc": "2.0", "id": 15, "method": "tools/call", "params": {"name": "elements", "arguments": '
     b'{"pid": "twelve", "limit": "many"}}}', None, 15),
]


class MalformedLines(DesktopTest):
    def test_each_malformed_line_is_answered_with_its_error_and_the_server_keeps_serving(self):
        wire = Wire()
        try:
            self.assertEqual(wire.initialize()["result"]["protocolVersion"], HANDSHAKE_VERSION)
            for number, (what, line, code, id) in enumerate(MALFORMED):
                with self.subTest(what):
                    wire.send_raw(line)
                    answer = wire.next()
                    self.assertEqual(answer.get("id"), id, answer)
                    if code is None:
                        result = answer.get("result", {})
                        self.assertTrue(result.get("isError"), answer)
                        text = result["content"][0]["text"]
                        self.assertTrue(text.strip() and "\n" not in text, text)
                    else:
                        self.assertEqual(answer.get("error", {}).get("code"), code, answer)
                        self.assertIsInstance(answer["error"].get("message"), str)
                    ping = 1000 + number
                    wire.send_raw(ping_line(ping))
                    self.assertEqual(wire.answer_to(ping), {"jsonrpc": "2.0", "id": ping, "result": {}})
        finally:
            status = wire.close()
        self.assertEqual(status, 0, wire.stderr[-2000:])
        self.assertEqual(wire.stray, [], "standard output carries protocol messages only")


class AppCase(DesktopTest):
    """Each test starts the test application and waits until its tree can be read."""

    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp())
        wait_until(lambda: zelk("find", "--pid", self.app.pid, "--name", "Save").status == 0,
                   what="the test application's accessibility tree")
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        super().tearDown()

    def session(self, kind, *server_options):
        session = Session(kind, server_options)
        self.sessions.append(session)
        return session

    def listed(self, session):
        answer = session.step("list")
        self.assertTrue(answer["ok"], answer)
        return {tool["name"]: tool for tool in answer["tools"]}

    def needs(self, tools, *names):
        missing = [name for name in names if name not in tools]
        if missing:
            self.skipTest(f"not listed yet: {', '.join(missing)}")

    def clicked(self, name):
        return self.app.wait_event(lambda e: e["event"] == "clicked" and e.get("widget") == name,
                                   what=f"a click on {name}")


class WithTestApp(AppCase):
    def test_every_read_only_tool_answers_what_its_output_schema_says(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                tools = mcp_clients.run(kind, "tools")["tools"]
                arguments = {"find": {"pid": pid, "name": "Save"}, "snapshot": {"pid": pid}}
                for tool in tools:
                    required = set(tool["inputSchema"].get("required", []))
                    if tool["name"] not in arguments and required and required <= {"pid"}:
                        arguments[tool["name"]] = {"pid": pid}
                verdict = mcp_clients.run(kind, "read-only", arguments)
                self.assertTrue(verdict["ok"], verdict)
                called = {call["name"]: call for call in verdict["calls"]}
                self.assertLessEqual({"windows", "elements", "find", "permissions"}, set(called))
                for name, call in called.items():
                    self.assertTrue(call["ok"], f"{name}: {call}")
                    self.assertEqual(call["problems"], [], f"{name}: {call['result']}")
                for name in ("windows", "elements", "find", "permissions"):
                    self.assertFalse(called[name]["result"].get("isError"), called[name]["result"])
                windows = called["windows"]["result"]["structuredContent"]["windows"]
                self.assertIn(pid, [window["pid"] for window in windows])
                self.assertEqual(called["find"]["result"]["structuredContent"]["element"]["name"], "Save")

    def test_press_and_setvalue_by_name_reach_the_application(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                session = self.session(kind)
                self.listed(session)
                found = succeeded(self, session.call("find", {"pid": pid, "name": "Save", "role": "AXButton"}),
                                  "find")
                self.assertEqual(found["element"]["role"], "AXButton")
                self.app.drain()
                pressed = succeeded(self, session.call("press", {"pid": pid, "name": "Save", "role": "AXButton"}),
                                    "press")
                self.assertEqual(pressed["element"]["name"], "Save")
                self.clicked("Save")
                text = f"typed by {kind}"
                succeeded(self, session.call("setvalue", {"pid": pid, "name": "Name field", "text": text}),
                          "setvalue")
                wait_until(lambda: self.app.ask("text entry", "text")["text"] == text,
                           what="the entry's new text")

    def test_a_failing_call_answers_one_line_and_the_session_goes_on(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                session = self.session(kind)
                self.listed(session)
                for arguments in ({"pid": pid, "name": "No such button"}, {"pid": "not a pid", "name": "OK"},
                                  {"name": "OK"}):
                    line = one_line_failure(self, session.call("press", arguments), f"press {arguments}")
                    self.assertTrue(line.strip(), arguments)
                succeeded(self, session.call("windows"), "windows after the failures")

    def test_the_end_of_input_cancels_the_running_call_then_ends_the_server(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                self.app.ask("present", "presented")
                self.app.ask("focus entry", "focused")
                before = self.app.ask("text entry", "text")["text"]
                session = self.session(kind)
                self.listed(session)
                text = f"{kind} is stopped in its typing " * 8

                def typed():
                    # Focusing the entry selects its text, which the first key then replaces.
                    now = self.app.ask("text entry", "text")["text"]
                    return now[len(before):] if before and now.startswith(before) else now

                running = session.start("type", {"pid": pid, "text": text, "cps": 40})
                wait_until(lambda: len(typed()) >= 3, what="typing to begin")
                ended = session.step("close-input")
                self.assertTrue(ended["exited"], ended)
                self.assertEqual(ended["code"], 0, ended)
                self.assertFalse(session.wait(running)["ok"], "the cancelled call is never answered")
                self.assertTrue(text.startswith(typed()) and len(typed()) < len(text), typed())

    def test_a_recording_outlives_its_call_and_the_end_of_input_finishes_it(self):
        pid = self.app.pid
        window = next(w for w in zelk("windows").value["windows"] if w["pid"] == pid)
        for kind, stop in (("handshake", "record_stop"), ("stateless", "end of input")):
            with self.subTest(kind=kind, stop=stop), tempfile.TemporaryDirectory() as folder:
                movie = os.path.join(folder, "movie.mov")
                session = self.session(kind)
                tools = self.listed(session)
                properties = tools["record_start"]["inputSchema"]["properties"]
                arguments = {"output": movie, "window-id": window["id"]}
                arguments = {key: value for key, value in arguments.items() if key in properties}
                self.assertIn("output", arguments, properties)
                started = succeeded(self, session.call("record_start", arguments), "record_start")
                wait_until(lambda: os.path.exists(movie) and os.path.getsize(movie) > 0, what="the movie's first bytes")
                if stop == "record_stop":
                    handle = {key: started[key] for key in tools["record_stop"]["inputSchema"].get("required", [])}
                    summary = succeeded(self, session.call("record_stop", handle), "record_stop")
                    self.assertGreater(summary.get("frames", 1), 0, summary)
                ended = session.step("close-input")
                self.assertTrue(ended["exited"], ended)
                self.assertEqual(ended["code"], 0, ended)
                movie_probe = probe(movie)
                self.assertIsNotNone(movie_probe, f"{movie} does not decode")
                self.assertGreater(movie_probe["frames"], 0)


class LaterTools(AppCase):
    """The tools beyond the command line; each test waits for its tool to be listed."""

    def test_a_screenshot_answers_a_picture_of_the_size_and_place_it_states(self):
        for kind in KINDS:
            with self.subTest(kind):
                session = self.session(kind)
                tools = self.listed(session)
                self.needs(tools, "screenshot")
                windows = succeeded(self, session.call("windows"), "windows")["windows"]
                window = next(w for w in windows if w["pid"] == self.app.pid)
                for arguments in ({}, {"window": window["id"]}):
                    answer = session.call("screenshot", arguments)
                    picture = succeeded(self, answer, f"screenshot {arguments}")
                    images = [block for block in answer["result"]["content"] if block["type"] == "image"]
                    self.assertEqual(len(images), 1, answer["result"]["content"])
                    self.assertEqual(images[0]["mimeType"], "image/jpeg")
                    data = base64.b64decode(images[0]["data"])
                    self.assertLess(len(data), 1 << 20)
                    size = picture_size(data)
                    self.assertEqual(size, (picture["width"], picture["height"]))
                    self.assertLessEqual(max(size), 1568)
                    self.assertLessEqual(size[0] * size[1], 1_150_000)
                    # The scale maps the picture back onto the screen rectangle it shows.
                    screen = picture["screen"]
                    for edge, length in (("width", size[0]), ("height", size[1])):
                        self.assertAlmostEqual(length / picture["scale"], screen[edge], delta=2, msg=edge)
                    if arguments:
                        self.assertEqual([screen[k] for k in ("x", "y", "width", "height")],
                                         [window[k] for k in ("x", "y", "width", "height")])

    def test_a_snapshot_reference_presses_its_element_and_a_stale_one_acts_on_nothing(self):
        for kind in KINDS:
            with self.subTest(kind):
                pid = self.app.pid  # each round ends with an application of its own
                session = self.session(kind)
                tools = self.listed(session)
                self.needs(tools, "snapshot")
                self.assertIn("ref", tools["press"]["inputSchema"]["properties"])
                listing = succeeded(self, session.call("snapshot", {"pid": pid}), "snapshot")
                save = reference(listing, "Save")
                self.app.drain()
                succeeded(self, session.call("press", {"pid": pid, "ref": save}), "press by reference")
                self.clicked("Save")

                # The same window again: the old references name elements of a window that is gone.
                ok = reference(listing, "OK")
                self.app.stop()
                self.apps.remove(self.app)
                self.app = self.start(App.testapp())
                wait_until(lambda: zelk("find", "--pid", self.app.pid, "--name", "OK").status == 0,
                           what="the new application's tree")
                one_line_failure(self, session.call("press", {"pid": self.app.pid, "ref": ok}), "a stale reference")
                succeeded(self, session.call("press", {"pid": self.app.pid, "name": "Autosave"}), "press by name")
                self.clicked("Autosave")
                self.assertFalse([e for e in self.app.seen if e["event"] == "clicked" and e.get("widget") == "OK"])

    def test_a_press_answers_the_state_it_left_and_what_changed_and_a_stopped_application_is_not_gone(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                session = self.session(kind)
                self.listed(session)
                listing = succeeded(self, session.call("snapshot", {"pid": pid}), "snapshot")
                check = next(e for e in listing["elements"] if e.get("name") == "Check me")
                was_checked = "checked" in check.get("states", [])
                self.app.drain()
                pressed = succeeded(self, session.call("press", {"ref": check["ref"]}), "press")
                self.app.wait_event(lambda e: e["event"] == "toggled" and e["active"] != was_checked,
                                    what="the check box toggled")
                # The element as the press left it, and the change among the answer's changes.
                self.assertEqual(pressed["element"]["value"], "0" if was_checked else "1", pressed["element"])
                changed = [e for e in pressed["changes"].get("changed", []) if e.get("name") == "Check me"]
                self.assertEqual(len(changed), 1, pressed["changes"])
                self.assertEqual("checked" in changed[0].get("states", []), not was_checked, changed)

                # A stopped application does not answer: its element is not gone, and the wait says so.
                os.kill(pid, signal.SIGSTOP)
                try:
                    answer = session.call("wait_for", {"ref": changed[0]["ref"], "gone": True, "timeoutMs": 1500})
                    self.assertIn("not responding", one_line_failure(self, answer, "wait_for on a stopped app"))
                finally:
                    os.kill(pid, signal.SIGCONT)

    def test_a_cancelled_wait_stops_and_the_server_serves_the_next_call(self):
        pid = self.app.pid
        for kind in KINDS:
            with self.subTest(kind):
                session = self.session(kind)
                tools = self.listed(session)
                self.needs(tools, "wait_for")
                properties = tools["wait_for"]["inputSchema"]["properties"]
                arguments = {"pid": pid, "name": "Nothing by this name", "timeoutMs": 100000}
                arguments = {key: value for key, value in arguments.items() if key in properties}
                answer = session.call("wait_for", arguments, cancelOnProgress=True)
                self.assertFalse(answer["ok"], answer)
                self.assertTrue(answer["cancelled"], answer)
                self.assertTrue(answer["progress"], "progress is sent while the call waits")
                # Were the wait still running, the next call would queue behind it for its whole timeout.
                self.assertTrue(session.step("ping", timeout=WAIT)["ok"])
                succeeded(self, session.call("windows"), "windows after the cancelled wait")


class FocusSettling(DesktopTest):
    def test_an_action_that_moves_the_focus_answers_the_field_that_took_it(self):
        # Qt and GTK 4 send focus events to whoever listens, so settling reads them; GTK 3's are not asked for
        # (its key snooper), so there settling searches the tree, within its bounds. GTK 4 takes the focus from a
        # click: it does not grab it when asked through its accessibility layer.
        for toolkit, tool in (("qt5", "focus"), ("gtk3", "focus"), ("gtk4", "click")):
            with self.subTest(toolkit):
                app = self.start(start_fixture(toolkit))
                app.ask(f"focus {BUTTON}", "focused")
                wait_until(lambda: app.ask("focused", "focus")["focus"] == BUTTON, what="the focus on the button")
                wire = started()
                try:
                    arguments = {"pid": app.pid, "name": ENTRY}
                    if tool == "click":
                        box = wire.call("find", arguments)["structuredContent"]["element"]
                        arguments = {"pid": app.pid, "x": box["x"] + box["width"] // 2,
                                     "y": box["y"] + box["height"] // 2}
                    began = time.monotonic()
                    result = wire.call(tool, arguments)
                    took = time.monotonic() - began
                    self.assertFalse(result.get("isError"), result)
                    settled = result["structuredContent"]["settled"]
                    self.assertEqual(settled.get("focused", {}).get("name"), ENTRY, settled)
                    self.assertEqual(app.ask("focused", "focus")["focus"], ENTRY)
                    self.assertLess(settled["waitedMs"], settled["quietMs"] + 1000, settled)
                    # Generous for a loaded machine; the searches this replaces took seconds on large trees. After a
                    # click GTK 4 repaints the entry's caret a while, so its quiet may come late.
                    if tool == "focus":
                        self.assertLess(took, settled["quietMs"] / 1000 + 1.0, settled)
                finally:
                    self.assertEqual(wire.close(), 0)
                    app.stop()


class AnimationSettling(DesktopTest):
    def test_a_spinner_that_never_stops_does_not_hold_the_answer(self):
        # The widget factory's first page holds spinners that repaint as long as the application runs.
        app = self.start(App(["gtk3-widget-factory"], env=dict(os.environ, GSETTINGS_BACKEND="memory")))
        wire = started()
        try:
            def check_button():
                result = wire.call("snapshot", {"pid": app.pid})
                if result.get("isError"):
                    return None
                return next((e for e in json.loads(result["content"][0]["text"])["elements"]
                             if e["role"] == "AXCheckBox" and e.get("name") == "checkbutton"
                             and "disabled" not in e.get("states", [])), None)

            check = wait_until(check_button, what="an enabled check button in the widget factory's tree")
            result = wire.call("press", {"ref": check["ref"]})
            self.assertFalse(result.get("isError"), result)
            settled = result["structuredContent"]["settled"]
            self.assertTrue(settled["settled"], settled)
            # Well within the bound of a second the spinner's repaints used to take in full.
            self.assertLess(settled["waitedMs"], settled["quietMs"] + 600, settled)
        finally:
            self.assertEqual(wire.close(), 0)


def reference(listing, name):
    """The reference of the element of the snapshot with this name: an object with "ref" and "name", or a line
    of text that holds a reference and the quoted name."""
    found = []

    def visit(value):
        if isinstance(value, dict):
            if value.get("name") == name and isinstance(value.get("ref"), str):
                found.append(value["ref"])
            for item in value.values():
                visit(item)
        elif isinstance(value, list):
            for item in value:
                visit(item)
        elif isinstance(value, str):
            found.extend(re.findall(r"\b(e\d+)\b[^\n]*" + re.escape(json.dumps(name)), value))
    visit(listing)
    if not found:
        raise AssertionError(f"no element named {name} in the snapshot: {json.dumps(listing)[:2000]}")
    return found[0]


def picture_size(data):
    """Width and height of an encoded picture, read by ffprobe."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "json", "-"],
                          input=data, capture_output=True, timeout=60)
    stream = json.loads(done.stdout)["streams"][0]
    return stream["width"], stream["height"]
