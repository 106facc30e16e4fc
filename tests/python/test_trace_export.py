import ctypes

import pytest


@pytest.mark.parametrize("module_name", ["Zentrik", "Brellin"])
def test_module_exports_its_tracing_facility(module_name):
    module = __import__(module_name)
    lib = ctypes.CDLL(module.__file__)
    manage = lib.manageTracingFacility
    manage.restype = ctypes.c_void_p
    manage.argtypes = [ctypes.c_void_p]
    own = manage(None)
    assert own
    assert manage(None) == own


def test_modules_have_separate_facilities():
    import Zentrik
    import Brellin

    facilities = []
    for module in (Zentrik, Brellin):
        manage = ctypes.CDLL(module.__file__).manageTracingFacility
        manage.restype = ctypes.c_void_p
        manage.argtypes = [ctypes.c_void_p]
        facilities.append(manage(None))
    assert facilities[0] != facilities[1]
