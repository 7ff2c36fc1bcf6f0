"""What the benchmarks read of a process in /proc."""


def status_field(pid, key):
    """The number of the line `key:` in /proc/<pid>/status (kB for the memory
    lines), 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
