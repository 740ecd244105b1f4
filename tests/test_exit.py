"""The interpreter exits promptly after importing the package, even with threads of other
libraries still running: the .NET runtime's cleanup at exit must not wait for them."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, STANDIN_COM

pytest.importorskip("distributed")

# Far above what an exit takes on a loaded machine, far below "never".
EXIT_TIMEOUT = 120

SCRIPT = """
import os, sys, tempfile
sys.path.append({standin_com!r})
import valtren_computer as cc
from distributed import Client, LocalCluster

if __name__ == "__main__":
    client = Client(LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0"))
    if {batch!r}:
        from valtren_computer.batch import solve_batch

        cc._settingsPath_, cc._dataSourcesPath_ = {settings!r}, {data_sources!r}
        cc.setup_valtren_computer({installation!r}, cc.ValtrenModule.All)
        model = os.path.join(tempfile.mkdtemp(), "pipe.kelm")
        cc.saveKelm(cc.createPipingKelm(), model)
        results = solve_batch(
            [model], "Durvan", installation={installation!r}, engine=client,
            settings_path={settings!r}, data_sources_path={data_sources!r},
        )
        print("solved", [result.ok for result in results])
    if {close!r}:
        client.close()
        client.cluster.close()
    print("end of script", flush=True)
"""


@pytest.mark.parametrize(
    ("close", "batch"),
    [(False, False), (True, False), (False, True)],
    ids=["cluster left open", "cluster closed", "batch on a cluster left open"],
)
def test_interpreter_exits_with_a_dask_cluster_about(tmp_path, close, batch):
    script = tmp_path / "script.py"
    script.write_text(
        textwrap.dedent(
            SCRIPT.format(
                standin_com=str(STANDIN_COM),
                close=close,
                batch=batch,
                settings=str(SETTINGS),
                data_sources=str(DATA_SOURCES),
                installation=str(INSTALLATION),
            )
        ),
        encoding="utf-8",
    )
    # A session of its own, so that a hang is ended with every process the script started.
    process = subprocess.Popen(
        [sys.executable, str(script)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = process.communicate(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"the interpreter did not exit within {EXIT_TIMEOUT} s: {out!r} {err[-2000:]!r}")
    assert process.returncode == 0, err[-3000:]
    assert out.splitlines()[-1] == "end of script"
    if batch:
        assert "solved [True]" in out
