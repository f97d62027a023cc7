from common import App, DesktopTest
from hostile import COMMANDS, command_lines, run_all, shown


class Hostile(DesktopTest):
    def test_hostile_command_lines_end_in_an_answer_or_one_failure_line(self):
        """Every command, given seeded hostile words (missing, repeated and empty options, huge and
        non-finite numbers, invalid UTF-8, control characters, long words, option words as values, pids of
        no process, of pid 1 and of a real application): no signal, no hang, and either one JSON answer line
        with sorted keys and no null or one failure line with nothing on standard output."""
        def real_app():
            if not self.apps or self.apps[-1].process.poll() is not None:
                self.start(App.testapp("--buttons", 4))
            return self.apps[-1].pid

        faults = run_all(command_lines(seed=1, count=12 * len(COMMANDS)), real_app)
        self.assertEqual([f"{shown(words)}: {'; '.join(broken)}" for words, broken in faults], [])
