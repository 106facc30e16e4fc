import sys


def test_both_modules_import_in_one_interpreter():
    import Zentrik
    import Brellin

    assert Zentrik.__name__ == "Zentrik"
    assert Brellin.__name__ == "Brellin"
    assert Zentrik.__file__ != Brellin.__file__


def test_module_built_for_running_interpreter():
    import Zentrik

    tag = "%d%d" % sys.version_info[:2]
    assert tag in Zentrik.__file__
