import pytest


@pytest.fixture(scope="session")
def probe():
    """The test-only module that reaches the conversions and builds objects without an engine."""
    return pytest.importorskip("ostrel_conversion_probe")
