import threading


def run_in_thread(target, *args):
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", target(*args)))
    thread.start()
    return thread, result


def test_a_releasing_call_lets_other_python_threads_run(probe):
    lock = probe.LockProbe()
    thread, result = run_in_thread(lock.released_call, 30.0)
    while thread.is_alive():
        lock.tick()
    thread.join()
    assert result["value"] is True


def test_a_holding_call_keeps_the_interpreter(probe):
    lock = probe.LockProbe()
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            lock.tick()

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        assert lock.held_call(0.05) == 0
    finally:
        stop.set()
        thread.join()


def test_calls_on_one_engine_are_serialised(probe):
    lock = probe.LockProbe()
    threads = [run_in_thread(lock.released_call, 0.0, 0.02)[0] for _ in range(3)]
    for _ in range(3):
        lock.held_call(0.01)
    for thread in threads:
        thread.join(timeout=60)
        assert not thread.is_alive()
    assert lock.max_inside == 1
