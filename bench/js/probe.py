"""One run of a program through bench/cli/rss_probe: its processor time, its peak resident memory
and what it printed. The probe starts the program from a small process of its own, since a child
forked from a large Python process would count that process's memory in its peak until the exec."""
import os
import subprocess
import tempfile


def measure(probe, argv, **kw):
    """(CPU seconds, peak KiB, output) of one run of argv; the output of a failed run starts with
    its exit status."""
    r, w = os.pipe()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen([probe, *argv], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: os.dup2(w, 3), close_fds=False, **kw)
        os.close(w)
        with os.fdopen(r) as figures:
            peak, status, cpu_us = (int(x) for x in figures.read().split())
        p.wait()
        out.seek(0)
        text = out.read().decode(errors="replace").strip()
    if status != 0:
        text = "exit %d: %s" % (status, text[-200:])
    return cpu_us / 1e6, peak, text
