"""The agents' server's element tools on a real desktop: snapshots give references that survive from one call
(and one platform) to the next, act on their own element, and never on another once it is gone."""
import json
import os
import subprocess
import unittest

from common import WAIT, ZELK, App, DesktopTest, wait_until

PROBE = os.environ.get("ZELK_MCP_ELEMENTS_PROBE", os.path.join(os.path.dirname(ZELK), "zelk-mcp-elements-probe"))


class Probe:
    """The element tools in a process of their own, one call per line."""

    def __init__(self):
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, tool, **arguments):
        self.process.stdin.write(json.dumps({"tool": tool, "arguments": arguments}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the probe ended")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT)
        self.process.stdout.close()


def named(answer, name):
    """The listed element named `name`, or None."""
    for element in answer.get("answer", {}).get("elements", []):
        if element.get("name") == name:
            return element
    return None


class McpElementsTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.probe = Probe()
        self.addCleanup(self.probe.close)

    def listed(self, pid, name, **arguments):
        """A snapshot that lists `name`, taken as soon as the application shows it."""
        snapshot = wait_until(lambda: (lambda s: s if named(s, name) else None)(
            self.probe.call("snapshot", pid=pid, **arguments)), what=f"{name} in a snapshot")
        return snapshot["answer"]

    def test_a_reference_acts_on_its_element_and_a_gone_one_on_nothing(self):
        app = self.start(App.testapp("--title", "References"))
        check = named({"answer": self.listed(app.pid, "Check me")}, "Check me")
        pressed = self.probe.call("press", ref=check["ref"])
        self.assertEqual(pressed["answer"]["via"], "AXPress", pressed)
        self.assertEqual(pressed["answer"]["element"]["name"], "Check me")
        app.wait_event(lambda e: e["event"] == "toggled" and e["widget"] == "Check me" and e["active"],
                       what="the check box toggled")
        self.assertIn("checked", named({"answer": self.listed(app.pid, "Check me")}, "Check me")["states"])

        # The dialog's Yes ends the application: once the dialog is closed, its reference must act on nothing.
        app.ask("dialog", "dialog")
        # A snapshot of the application names the dialog, whichever window it lists.
        def both_named():
            answer = self.probe.call("snapshot", pid=app.pid).get("answer", {})
            titles = [answer.get("window", {}).get("title")] + [w["title"] for w in answer.get("otherWindows", [])]
            return answer if sorted(titles) == ["Really quit?", "References"] else None
        snapshot = wait_until(both_named, what="the dialog named in a snapshot of the application")
        for other in snapshot["otherWindows"]:
            self.assertEqual(other["modal"], other["title"] == "Really quit?", snapshot["otherWindows"])
        dialog = self.listed(app.pid, "Yes", title="Really quit?")
        yes = named({"answer": dialog}, "Yes")["ref"]
        no = named({"answer": dialog}, "No")["ref"]
        self.assertIn("answer", self.probe.call("press", ref=no))
        wait_until(lambda: self.probe.call("snapshot", pid=app.pid, title="Really quit?")
                   .get("answer", {}).get("window", {}).get("title") != "Really quit?", what="the dialog closed")
        refused = self.probe.call("press", ref=yes)
        self.assertIn(f"Reference {yes} (AXButton \"Yes\") is stale: it is gone; nothing was done.",
                      refused.get("failure", ""), refused)
        self.assertIsNone(app.process.poll(), "the application ended: the gone Yes was pressed")

    def test_the_large_window_comes_in_pages_within_the_budget(self):
        app = self.start(App.testapp("--title", "Many", "--buttons", 2000))
        first = self.listed(app.pid, "Button 1")
        self.assertLess(len(json.dumps(first)), 24000)
        refs = [element["ref"] for element in first["elements"]]
        pages, answer = [], self.probe.call("snapshot", pid=app.pid, budget=1000)["answer"]
        while True:
            pages.append(answer)
            self.assertLessEqual(len(json.dumps(answer["elements"], separators=(",", ":"))), 1001)
            if "nextCursor" not in answer:
                break
            answer = self.probe.call("snapshot", pid=app.pid, cursor=answer["nextCursor"], budget=1000)["answer"]
        self.assertGreater(len(pages), 1)
        # The same elements, unchanged, keep their references in the paged listing.
        self.assertEqual([element["ref"] for page in pages for element in page["elements"]], refs)


if __name__ == "__main__":
    unittest.main()
