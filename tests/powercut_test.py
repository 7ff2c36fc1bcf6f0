"""kestreld on powercutfs: a few power cuts under each sync policy (the long
runs are powercut_loop.py's command line). Under every policy the relay
starts after each cut and nothing corrupt reaches Kafka; under always no
acknowledged event is lost; under interval only events answered within an
interval (and the time a flush takes) before a cut, also when the start after
a cut under always is under none. always runs on a file system that keeps a
new file's name only once its directory was synced."""

import random
import unittest

import powercut_loop
from powercut.powercutfs import unavailable

CUTS = 2
INTERVAL = 1.0


@unittest.skipIf(unavailable(), unavailable() or "")
class PowerCut(unittest.TestCase):
    def test_each_sync_policy_keeps_what_it_promises(self):
        seed = random.randrange(1 << 30)
        # (policy, policy of the start after each cut): a buffer left by
        # a cut under always and opened under none must lose nothing either.
        for mode, restart_under in (("always", None), ("always", "none"), ("interval", None), ("none", None)):
            with self.subTest(mode=mode, restart_under=restart_under):
                report = powercut_loop.run(mode, CUTS, seed, interval=INTERVAL, say=None,
                                           names_by_directory_sync=mode == "always",
                                           restart_under=restart_under)
                note = f"seed {seed}: {report}"
                self.assertEqual(powercut_loop.broken_promises(report, INTERVAL), [], note)
                self.assertGreater(report["acknowledged"], 0, note)
                self.assertGreater(report["acknowledged_in_batches"], 0, note)
                if mode == "always":
                    self.assertEqual(report["lost"], 0, note)


if __name__ == "__main__":
    unittest.main()
