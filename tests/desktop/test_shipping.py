"""What a user installs: the install tree, the Debian package, the man page and the bash completion."""
import glob
import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from common import ROOT, ZELK, App, DesktopTest, check_answer, wait_until, zelk

BUILD = os.path.dirname(os.path.abspath(ZELK))
MAN_PAGE = os.path.join(ROOT, "man", "zelk-screen.1")
COMPLETION = os.path.join(ROOT, "completion", "zelk-screen")
EXTENSION = "share/gnome-shell/extensions/zelk-screen@zelk"


def usage_commands():
    result = zelk()
    return result.stderr.strip().split(" ", 2)[2].split("|")


def run_json(argv, **options):
    completed = subprocess.run(argv, capture_output=True, text=True, timeout=120, **options)
    return completed


class Installed(DesktopTest):
    """Runs the tool from an install tree: it must find its modules from its own location."""

    def check_tree(self, executable):
        app = self.start(App.testapp("--title", "Installed"))
        wait_until(lambda: f'"pid":{app.pid}' in run_json([executable, "windows"]).stdout, what="the window")
        for words in (["windows"], ["elements", "--pid", app.pid, "--limit", "20"]):
            done = run_json([executable, *map(str, words)])
            self.assertEqual(done.returncode, 0, done.stderr)
            check_answer(words[0], __import__("json").loads(done.stdout))
        # A name beyond ASCII is compared by the Unicode module, found in the installed tree.
        done = run_json([executable, "find", "--pid", str(app.pid), "--name", "Ünïcödé"])
        self.assertNotIn("Could not load", done.stderr)
        with tempfile.TemporaryDirectory() as folder:
            movie = os.path.join(folder, "one.mov")
            keep_open = subprocess.Popen(["sleep", "60"], stdout=subprocess.PIPE)
            try:
                done = run_json([executable, "record", "--output", movie, "--max", "1"], stdin=keep_open.stdout)
            finally:
                keep_open.kill()
                keep_open.wait()
                keep_open.stdout.close()
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = [__import__("json").loads(line) for line in done.stdout.splitlines()]
            for line in lines:
                check_answer("record", line)
            self.assertEqual(lines[-1]["event"], "stopped")
            self.assertEqual(lines[-1]["status"], "ok", lines)
            self.assertGreater(os.path.getsize(movie), 0)
        self.check_server(os.path.join(os.path.dirname(executable), "zelk-screen-mcp"), app)

    def check_server(self, server, app):
        """The installed server finds its modules, and its recordings find the command line beside it."""
        calls = [("elements", {"pid": app.pid, "limit": 5}), ("record_start", {"output": "", "max": 1})]
        with tempfile.TemporaryDirectory() as folder:
            movie = os.path.join(folder, "served.mov")
            calls[1][1]["output"] = movie
            messages = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "shipping", "version": "1"}}}]
            messages += [{"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                          "params": {"name": name, "arguments": arguments}} for i, (name, arguments) in enumerate(calls)]
            # The input stays open until every call is answered: the end of input ends the server's work.
            served = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                for message in messages:
                    served.stdin.write(json.dumps(message) + "\n")
                served.stdin.flush()
                answers = {}
                while len(answers) < len(messages):
                    line = served.stdout.readline()
                    self.assertTrue(line, "the server ended before answering every call")
                    answer = json.loads(line)
                    answers[answer.get("id")] = answer
                served.stdin.close()
                self.assertEqual(served.wait(timeout=120), 0, served.stderr.read())
            finally:
                if served.poll() is None:
                    served.kill()
                    served.wait()
            for i, (name, _) in enumerate(calls):
                self.assertFalse(answers[i + 1]["result"]["isError"], answers[i + 1])
            # The server's end stopped the recording: no frame, or a whole movie.
            if os.path.exists(movie):
                probe = subprocess.run(["ffprobe", "-v", "error", movie], capture_output=True, text=True)
                self.assertEqual(probe.returncode, 0, probe.stderr)

    def test_install_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            for path in ("bin/zelk-screen", "bin/zelk-screen-mcp", "share/man/man1/zelk-screen-mcp.1.gz",
                         "lib/zelk-screen/libzelk-atspi.so", "lib/zelk-screen/libzelk-movie.so",
                         "lib/zelk-screen/libzelk-unicode.so", "lib/zelk-screen/libzelk-gnome.so",
                         "share/man/man1/zelk-screen.1.gz", "share/bash-completion/completions/zelk-screen",
                         "share/doc/zelk-screen/README.md", "share/zelk-screen/schemas/windows.json",
                         f"{EXTENSION}/metadata.json", f"{EXTENSION}/extension.js"):
                self.assertTrue(os.path.exists(os.path.join(prefix, path)), path)
            # The Shell extension serves the executables of this prefix, and no others.
            with open(os.path.join(prefix, EXTENSION, "allowed-executables")) as listed:
                self.assertEqual(listed.read().split(), [os.path.join(prefix, "bin", name)
                                                         for name in ("zelk-screen", "zelk-screen-mcp")])
            self.check_tree(os.path.join(prefix, "bin", "zelk-screen"))

    def test_missing_module_is_one_line(self):
        # The accessibility module for elements, the Unicode module for a name beyond ASCII.
        app = self.start(App.testapp("--title", "Modules"))
        cases = [("libzelk-atspi.so", ["elements", "--pid", str(os.getpid())]),
                 ("libzelk-unicode.so", ["find", "--pid", str(app.pid), "--name", "Ünïcödé"])]
        for module, words in cases:
            with tempfile.TemporaryDirectory() as prefix:
                subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
                os.remove(os.path.join(prefix, "lib/zelk-screen", module))
                done = run_json([os.path.join(prefix, "bin/zelk-screen"), *words])
                self.assertEqual(done.returncode, 1, module)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(module, done.stderr)

    def test_debian_package(self):
        done = subprocess.run([os.path.join(ROOT, "scripts", "package")], capture_output=True, text=True,
                              env=dict(os.environ, ZELK_BUILD_DIR=BUILD), timeout=900)
        self.assertEqual(done.returncode, 0, done.stderr)
        package = done.stdout.strip().splitlines()[-1]
        fields = subprocess.run(["dpkg-deb", "-f", package], capture_output=True, text=True, check=True).stdout
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for library in ("libc6", "libsystemd0", "libavcodec", "libcairo2", "libturbojpeg0", "libicu"):
            self.assertIn(library, depends)
        # Opened at run time by the Wayland backends alone, so recommended rather than depended on.
        recommends = re.search(r"^Recommends: (.*)$", fields, re.M).group(1)
        for library in ("libwayland-client0", "libxkbcommon0"):
            self.assertIn(library, recommends)
        lint = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True, text=True)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout)
        with tempfile.TemporaryDirectory() as tree:
            subprocess.run(["dpkg-deb", "-x", package, tree], check=True)
            for path in ("usr/share/man/man1/zelk-screen.1.gz", "usr/share/bash-completion/completions/zelk-screen",
                         "usr/bin/zelk-screen-mcp", "usr/share/man/man1/zelk-screen-mcp.1.gz",
                         "usr/lib/zelk-screen/libzelk-unicode.so", "usr/lib/zelk-screen/libzelk-gnome.so",
                         f"usr/{EXTENSION}/extension.js"):
                self.assertTrue(os.path.exists(os.path.join(tree, path)), path)
            with open(os.path.join(tree, "usr", EXTENSION, "allowed-executables")) as listed:
                self.assertEqual(listed.read().split(), ["/usr/bin/zelk-screen", "/usr/bin/zelk-screen-mcp"])
            self.check_tree(os.path.join(tree, "usr", "bin", "zelk-screen"))


class ManPage(unittest.TestCase):
    def test_formats_without_warnings(self):
        for page in (MAN_PAGE, os.path.join(ROOT, "man", "zelk-screen-mcp.1")):
            done = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stderr), (0, ""), page)

    def test_lists_the_usage_line_commands(self):
        with open(MAN_PAGE) as page:
            text = page.read()
        synopsis = text.split(".SH DESCRIPTION")[0].split("is one of", 1)[1]
        listed = re.findall(r"\b([a-z]+)\b", synopsis.replace(".BR", "").replace(".B", ""))
        self.assertEqual(listed, usage_commands())
        for command in usage_commands():
            self.assertRegex(text, rf"\.SS .*\b{command}\b", command)


def complete(line, env=None):
    """The words bash offers at the end of `line`, through the installed completion function."""
    script = f"""
source /usr/share/bash-completion/bash_completion
source {shlex.quote(COMPLETION)}
COMP_LINE={shlex.quote(line)}
COMP_POINT=${{#COMP_LINE}}
read -r -a COMP_WORDS <<< "$COMP_LINE"
[[ "$COMP_LINE" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
_zelk_screen zelk-screen "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    path = os.path.dirname(os.path.abspath(ZELK)) + os.pathsep + os.environ.get("PATH", "")
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                          env=dict(env or os.environ, PATH=path), timeout=60)
    return [word for word in done.stdout.splitlines() if word]


class Completion(DesktopTest):
    def test_command_words_and_options(self):
        cases = [
            ("zelk-screen ", usage_commands()),
            ("zelk-screen se", ["setvalue"]),
            ("zelk-screen click --", ["--pid", "--x", "--y", "--button", "--count", "--modifiers"]),
            ("zelk-screen record --c", ["--cursor"]),
            ("zelk-screen click --button ", ["left", "right", "middle"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(sorted(complete(line)), sorted(expected))

    def test_values_from_the_desktop(self):
        app = self.start(App.testapp("--title", "Completed"))
        wait_until(lambda: f'"pid":{app.pid}' in zelk("windows").stdout, what="the window")
        self.assertIn(str(app.pid), complete("zelk-screen click --pid "))
        with tempfile.TemporaryDirectory() as data:
            os.makedirs(os.path.join(data, "applications"))
            open(os.path.join(data, "applications", "zelk-completed.desktop"), "w").close()
            env = dict(os.environ, XDG_DATA_HOME=data)
            self.assertEqual(complete("zelk-screen apppath --bundle zelk-comp", env), ["zelk-completed"])
            open(os.path.join(data, "movie.mov"), "w").close()
            self.assertEqual(complete(f"zelk-screen record --output {data}/mov"), [f"{data}/movie.mov"])


if __name__ == "__main__":
    unittest.main()
