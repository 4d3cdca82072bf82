"""Listing storage backends and loading storage plugins. The backend registry is process-wide, so
every case runs in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap

import pytest

PLUGINS = {
    name: os.environ.get(f"TAVORO_TEST_PLUGIN_{name.upper()}")
    for name in ("main", "abi_two", "no_backends", "duplicate", "overlap", "gated")
}

needs_plugins = pytest.mark.skipif(
    not all(PLUGINS.values()), reason="the test plugins' paths are given by the build")


def run(code, env=None):
    """Runs `code` in a fresh interpreter with the plugins' paths in PLUGINS; gives its stdout. A
    run that does not end within a minute fails the test (TimeoutExpired) instead of hanging it."""
    script = "import os, pathlib\nfrom tavoro import _tavoro\nfrom tavoro.errors import StorageError\n"
    script += f"PLUGINS = {PLUGINS!r}\n" + textwrap.dedent(code)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=False, timeout=60,
                            env=None if env is None else {**os.environ, **env})
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_a_fresh_process_lists_the_built_in_backends():
    assert run("print(_tavoro._storage_backends())") == "['filesystem', 'memory']"


@needs_plugins
def test_loading_registers_the_kinds_once():
    out = run("""
        print(_tavoro._load_storage_plugin(pathlib.Path(PLUGINS['main'])))
        print(_tavoro._storage_backends())
        try:
            _tavoro._load_storage_plugin(PLUGINS['main'])
        except StorageError as e:
            print(e, e.grpc_code)
    """)
    assert out.splitlines() == [
        "['plugin-test']",
        "['filesystem', 'memory', 'plugin-test']",
        'storage backend "plugin-test" is already registered None',
    ]


@needs_plugins
@pytest.mark.parametrize("plugin,message", [
    ("abi_two", "storage plugin ABI mismatch: host is v1, plugin is v2"),
    ("no_backends", "storage plugin exported no backends"),
    ("duplicate", 'storage backend "dup-kind" is already registered'),
])
def test_plugins_that_are_refused(plugin, message):
    out = run(f"""
        try:
            _tavoro._load_storage_plugin(PLUGINS[{plugin!r}])
        except StorageError as e:
            print(e)
        print(_tavoro._storage_backends())
    """)
    assert out.splitlines() == [message, "['filesystem', 'memory']"]


@needs_plugins
def test_a_refused_registration_registers_none_of_the_plugins_kinds():
    out = run("""
        _tavoro._load_storage_plugin(PLUGINS['main'])
        try:
            _tavoro._load_storage_plugin(PLUGINS['overlap'])
        except StorageError as e:
            print(e)
        print(_tavoro._storage_backends())
    """)
    assert out.splitlines() == [
        'storage backend "plugin-test" is already registered',
        "['filesystem', 'memory', 'plugin-test']",
    ]


def test_a_fifo_behind_a_link_is_refused_before_it_is_opened(tmp_path):
    # A second thread stands ready to open the FIFO for writing, which would release a loader
    # stuck opening it; it only runs if the loader does not hold the interpreter lock meanwhile.
    fifo, link = tmp_path / "plugin.fifo", tmp_path / "libplugin.so"
    os.mkfifo(fifo)
    link.symlink_to(fifo)
    out = run(f"""
        import threading, time
        opened, done = [], threading.Event()
        def release_a_reader():
            while not done.is_set():
                try:
                    fd = os.open({str(fifo)!r}, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    time.sleep(0.001)
                    continue
                opened.append(True)
                os.close(fd)
        helper = threading.Thread(target=release_a_reader)
        helper.start()
        try:
            _tavoro._load_storage_plugin({str(link)!r})
        except StorageError as e:
            print(e)
        done.set()
        helper.join()
        print(opened)
    """)
    assert out.splitlines() == [
        f"cannot load storage plugin {link}: the path names a FIFO, not a regular file", "[]"]


@needs_plugins
def test_other_threads_run_while_a_plugin_loads(tmp_path):
    # The plugin's initialisation waits until the gate file exists; only another Python thread
    # creates it, once it sees the load under way. With the interpreter lock held throughout, the
    # plugin gives up after ten seconds and the load fails.
    gate = tmp_path / "gate"
    out = run(f"""
        import threading, time
        gate = pathlib.Path({str(gate)!r})
        def open_the_gate():
            while not pathlib.Path(str(gate) + ".waiting").exists():
                time.sleep(0.001)
            gate.touch()
        helper = threading.Thread(target=open_the_gate, daemon=True)
        helper.start()
        print(_tavoro._load_storage_plugin(PLUGINS['gated']))
    """, env={"TAVORO_TEST_PLUGIN_GATE": str(gate)})
    assert out == "['gated-kind']"


PATH_ERRORS = [
    # (argument, exception, message)
    (b"/tmp/x.so", TypeError, "'bytes' object is not an instance of 'str'"),
    (3, TypeError, None),
    ("/tmp/a\0b.so", ValueError, "embedded null byte"),
]


@pytest.mark.parametrize("path,exception,message", PATH_ERRORS)
def test_path_argument(path, exception, message):
    from tavoro import _tavoro

    with pytest.raises(exception) as caught:
        _tavoro._load_storage_plugin(path)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'path'"]


def test_path_objects_that_give_bytes_are_refused():
    from tavoro import _tavoro

    class BytesPath:
        def __fspath__(self):
            return b"/tmp/x.so"

    with pytest.raises(TypeError, match="'bytes' object is not an instance of 'str'"):
        _tavoro._load_storage_plugin(BytesPath())
