import pytest


def test_sequences_of_objects(probe):
    key = probe.make_secret_key(level=1)
    other = probe.make_secret_key(level=1)
    assert probe.secret_key_count([key, other]) == 2
    assert probe.secret_key_count((key,)) == 1
    assert probe.secret_key_count([]) == 0
    assert probe.secret_key_count(k for k in [key, other]) == 2  # converting pass


@pytest.mark.parametrize("make_value", [
    lambda key: [key, None],
    lambda key: [None],
    lambda key: (None, key),
    lambda key: [key, probe_text := "not a key"],
    lambda key: "keys",
    lambda key: key,
])
def test_none_or_foreign_elements_match_no_overload(probe, make_value):
    key = probe.make_secret_key(level=1)
    with pytest.raises(TypeError):
        probe.secret_key_count(make_value(key))
