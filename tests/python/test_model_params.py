import copy
import json
import re

import numpy
import pytest

MISSING = object()
ALL_BITS = 2**64 - 1
COEFF = 1.0 / 255

# key, section ("" for the root), value kind, default (MISSING: mandatory), fallback key or None.
PARAMS = [
    ("ConfigVersion", "", "int", MISSING, None),
    ("MeasureTime", "", "bool", False, None),
    ("CloudToken", "", "str", "", None),
    ("EagerBatchSize", "DEVICE", "ulong", 8, None),
    ("InputImgFmt", "PRE_PROCESS", "str", "JPEG", None),
    ("InputImgRawDataType", "PRE_PROCESS", "str", "KX_UINT8", None),
    ("InputRawDataType", "PRE_PROCESS", "str", "KX_UINT8", "InputImgRawDataType"),
    ("InputImgRotation", "PRE_PROCESS", "int", 0, None),
    ("InputColorSpace", "PRE_PROCESS", "str", "RGB", None),
    ("InputResizeMethod", "PRE_PROCESS", "str", "bilinear", None),
    ("InputPadMethod", "PRE_PROCESS", "str", "letterbox", None),
    ("InputCropPercentage", "PRE_PROCESS", "double", 1.0, None),
    ("ImageBackend", "PRE_PROCESS", "str", "auto", None),
    ("OutputPostprocessType", "POST_PROCESS", "str", "None", None),
    ("OutputConfThreshold", "POST_PROCESS", "double", 0.1, None),
    ("OutputNMSThreshold", "POST_PROCESS", "double", 0.6, None),
    ("OutputTopK", "POST_PROCESS", "ulong", 0, None),
    ("MaxDetections", "POST_PROCESS", "int", 20, None),
    ("MaxDetectionsPerClass", "POST_PROCESS", "int", 100, None),
    ("MaxClassesPerDetection", "POST_PROCESS", "int", 30, None),
    ("UseRegularNMS", "POST_PROCESS", "bool", True, None),
    ("Checksum", "", "str", MISSING, None),
    ("CloudURL", "", "str", "", None),
    ("CloudModelName", "", "str", MISSING, None),
    ("DeviceType", "DEVICE", "str", "CPU", None),
    ("DeviceMask", "DEVICE", "ulong", ALL_BITS, None),
    ("RuntimeAgent", "DEVICE", "str", "Default", None),
    ("ThreadPackSize", "DEVICE", "ulong", 2, None),
    ("DeviceTimeout_ms", "DEVICE", "double", -1.0, None),
    ("MinDeviceCount", "DEVICE", "ulong", 1, None),
    ("SimulateAbort", "DEVICE", "bool", False, None),
    ("SimulateFail", "DEVICE", "int", 0, None),
    ("SimulateParams", "DEVICE", "bool", False, None),
    ("SimulateTime_ms", "DEVICE", "double", 0.0, None),
    ("InputImgNormEn", "PRE_PROCESS", "bool", False, None),
    ("InputImgNormCoeff", "PRE_PROCESS", "double", COEFF, None),
    ("InputImgMean", "PRE_PROCESS", "list_float", [], None),
    ("InputImgStd", "PRE_PROCESS", "list_float", [], None),
    ("InputImgQuantOffset", "PRE_PROCESS", "float", 0.0, None),
    ("InputImgQuantScale", "PRE_PROCESS", "float", 1.0, None),
    ("InputType", "PRE_PROCESS", "str", "Image", None),
    ("InputTensorLayout", "PRE_PROCESS", "str", "NHWC", "InputFmt"),
    ("InputImgSliceType", "PRE_PROCESS", "str", "None", None),
    ("InputFmt", "PRE_PROCESS", "str", "NHWC", "ModelFmt"),
    ("InputN", "PRE_PROCESS", "int", MISSING, "ModelInputN"),
    ("InputH", "PRE_PROCESS", "int", MISSING, "ModelInputH"),
    ("InputW", "PRE_PROCESS", "int", MISSING, "ModelInputW"),
    ("InputC", "PRE_PROCESS", "int", MISSING, "ModelInputC"),
    ("InputQuantEn", "PRE_PROCESS", "bool", False, "ModelQuantEn"),
    ("InputQuantOffset", "PRE_PROCESS", "float", 0.0, "InputImgQuantOffset"),
    ("InputQuantScale", "PRE_PROCESS", "float", 1.0, "InputImgQuantScale"),
    ("InputFrameSize", "PRE_PROCESS", "int", 400, None),
    ("InputFrameHopStepSize", "PRE_PROCESS", "int", 160, None),
    ("InputSamplingRate", "PRE_PROCESS", "double", 16000.0, None),
    ("InputWaveformSize", "PRE_PROCESS", "int", 15600, None),
    ("InputMelFrequencyRange", "PRE_PROCESS", "list_double", [], None),
    ("InputNormEn", "PRE_PROCESS", "bool", False, "InputImgNormEn"),
    ("InputNormCoeff", "PRE_PROCESS", "double", COEFF, "InputImgNormCoeff"),
    ("InputNormMean", "PRE_PROCESS", "list_float", [], "InputImgMean"),
    ("InputNormStd", "PRE_PROCESS", "list_float", [], "InputImgStd"),
    ("InputScaleEn", "PRE_PROCESS", "bool", False, "InputNormEn"),
    ("InputScaleCoeff", "PRE_PROCESS", "double", COEFF, "InputNormCoeff"),
    ("ModelPath", "MODEL_PARAMETERS", "str", MISSING, None),
    ("ModelFmt", "MODEL_PARAMETERS", "str", "NHWC", None),
    ("ModelInputN", "MODEL_PARAMETERS", "int", MISSING, None),
    ("ModelInputH", "MODEL_PARAMETERS", "int", MISSING, None),
    ("ModelInputW", "MODEL_PARAMETERS", "int", MISSING, None),
    ("ModelInputC", "MODEL_PARAMETERS", "int", MISSING, None),
    ("ModelQuantEn", "MODEL_PARAMETERS", "bool", False, None),
    ("ModelSchedulerThreshold", "MODEL_PARAMETERS", "double", 0.0, None),
    ("CalibrationFilePath", "MODEL_PARAMETERS", "str", "", None),
    ("UseFloat16", "MODEL_PARAMETERS", "bool", False, None),
    ("PythonFile", "POST_PROCESS", "str", "", None),
    ("PostProcessorInputs", "POST_PROCESS", "list_int", [], None),
    ("OutputNumClasses", "POST_PROCESS", "int", 20, None),
    ("OutputSoftmaxEn", "POST_PROCESS", "bool", False, None),
    ("OutputClassIDAdjustment", "POST_PROCESS", "int", 0, None),
    ("YScale", "POST_PROCESS", "double", MISSING, None),
    ("XScale", "POST_PROCESS", "double", MISSING, None),
    ("HScale", "POST_PROCESS", "double", MISSING, None),
    ("WScale", "POST_PROCESS", "double", MISSING, None),
    ("NMSRadius", "POST_PROCESS", "double", 10.0, None),
    ("Stride", "POST_PROCESS", "int", 16, None),
    ("PoseThreshold", "POST_PROCESS", "double", 0.8, None),
    ("LabelsPath", "POST_PROCESS", "str", "", None),
    ("internal_Iterations", "INTERNAL", "int", 0, None),
    ("internal_InputPath", "INTERNAL", "str", "", None),
    ("internal_DumpEnable", "INTERNAL", "bool", False, None),
    ("internal_NumberOfPEs", "INTERNAL", "int", 0, None),
    ("internal_RoundManagerMode", "INTERNAL", "str", "", None),
    ("internal_DataMovementOverlap", "INTERNAL", "bool", False, None),
    ("internal_StrategySwitchLayerID", "INTERNAL", "int", 0, None),
    ("internal_SRAMCapacity", "INTERNAL", "int", 0, None),
    ("internal_NumberOfRunningPEs", "INTERNAL", "int", 0, None),
    ("internal_NoSwitchLayer", "INTERNAL", "bool", False, None),
    ("internal_ModelAlphabetPath", "INTERNAL", "str", "", None),
    ("internal_ModelLMModelPath", "INTERNAL", "str", "", None),
    ("internal_ModelLMTriePath", "INTERNAL", "str", "", None),
    ("internal_OutputLevensteinEnable", "INTERNAL", "bool", False, None),
    ("internal_OutputLevensteinTargets", "INTERNAL", "list_str", [], None),
    ("internal_OutputLevensteinThreshold", "INTERNAL", "double", 0.0, None),
]
SECTION_OF = {row[0]: row[1] for row in PARAMS}

# A value of each kind that differs from every default and survives single precision.
SAMPLE = {
    "bool": True,
    "int": -7,
    "ulong": 7,
    "double": 0.3,
    "float": 0.5,
    "str": "zé",
    "list_float": [0.5, 1.5],
    "list_double": [100.0, 8000.25],
    "list_int": [2, 0, 1],
    "list_str": ["a", "é"],
}

DIR_NAMES = [
    "MeasureTime", "EagerBatchSize", "InputRawDataType", "InputColorSpace", "InputResizeMethod",
    "InputPadMethod", "InputCropPercentage", "ImageBackend", "OutputPostprocessType",
    "OutputConfThreshold", "OutputNMSThreshold", "OutputTopK", "MaxDetections",
    "MaxDetectionsPerClass", "MaxClassesPerDetection", "UseRegularNMS", "DeviceType", "RuntimeAgent",
    "InputImgNormEn", "InputImgNormCoeff", "InputImgMean", "InputImgStd", "InputType",
    "InputTensorLayout", "InputN", "InputH", "InputW", "InputC", "InputQuantEn", "InputQuantOffset",
    "InputQuantScale", "InputSamplingRate", "InputWaveformSize", "InputNormEn", "InputNormCoeff",
    "InputNormMean", "InputNormStd", "InputScaleEn", "InputScaleCoeff", "ModelPath",
    "CalibrationFilePath", "UseFloat16", "OutputNumClasses", "OutputSoftmaxEn",
    "OutputClassIDAdjustment", "PoseThreshold",
]

LOCATION = r"[^\n]+: [0-9]+ \[[^\n]+\]\n"


def missing_text(key, section=""):
    where = " in section '%s[ 0 ]'" % section if section else ""
    return (
        "[ERROR]Incorrect value of parameter\n"
        "Incorrect JSON configuration: parameter '%s'%s is missing\n" % (key, where)
    )


def doc_of(p):
    return json.loads(str(p))


@pytest.fixture(params=["Zentrik", "Brellin"])
def MP(request):
    return __import__(request.param).ModelParams


def test_each_module_has_its_own_class():
    import Brellin
    import Zentrik

    assert Zentrik.ModelParams is not Brellin.ModelParams
    assert Zentrik.ModelParams.__module__ == "Zentrik"
    assert Brellin.ModelParams.__module__ == "Brellin"
    z = Zentrik.ModelParams('{"ConfigVersion": 3}')
    b = Brellin.ModelParams('{"ConfigVersion": 4}')
    assert (z.ConfigVersion, b.ConfigVersion) == (3, 4)
    assert type(copy.copy(z)) is Zentrik.ModelParams
    assert type(copy.deepcopy(b)) is Brellin.ModelParams


def test_properties_in_table_order_with_docs(MP):
    names = [k for k, v in vars(MP).items() if isinstance(v, property) and k != "dirty"]
    assert names == [row[0] for row in PARAMS]
    for key in names:
        assert getattr(MP, key).__doc__ == "Parameter " + key
    assert MP.dirty.__doc__ == "flag to check if at least one of the parameters was changed"
    assert "Json text" in MP.__init__.__doc__
    assert "json_text" in MP.__init__.__doc__


@pytest.mark.parametrize("key,section,kind,default,fallback", PARAMS, ids=[r[0] for r in PARAMS])
def test_default_and_round_trip(MP, key, section, kind, default, fallback):
    per_input = section == "PRE_PROCESS"
    p = MP()
    if default is MISSING:
        mandatory_key = fallback or key
        mandatory_section = "MODEL_PARAMETERS" if fallback else section
        with pytest.raises(RuntimeError) as err:
            getattr(p, key)
        assert re.fullmatch(
            re.escape(missing_text(mandatory_key, mandatory_section)) + LOCATION, str(err.value)
        ), str(err.value)
    else:
        value = getattr(p, key)
        assert value == ([default] if per_input else default)
        assert type(value) is (list if per_input else type(default))
    assert str(p) == "{}" and not p.dirty

    sample = SAMPLE[kind]
    setattr(p, key, [sample, "ignored: beyond the section"] if per_input else sample)
    assert p.dirty
    assert getattr(p, key) == ([sample] if per_input else sample)
    # A setter writes its own key only, in its own place.
    stored = {key: sample} if not section else {section: [{key: sample}]}
    assert doc_of(p) == stored

    # Reading through a fresh object built from the rendered text gives the same value.
    assert getattr(MP(str(p)), key) == getattr(p, key)


FALLBACK_ROWS = [r for r in PARAMS if r[4]]


@pytest.mark.parametrize("key,section,kind,default,fallback", FALLBACK_ROWS, ids=[r[0] for r in FALLBACK_ROWS])
def test_fallback_serves_an_absent_key(MP, key, section, kind, default, fallback):
    sample = SAMPLE[kind]
    own = {"bool": False, "int": 11, "float": 2.5, "double": 2.5, "str": "own", "list_float": [9.0]}[kind]
    for element, expected in (({}, sample), ({key: own}, own)):  # the key itself wins
        doc = {"PRE_PROCESS": [dict(element)]}
        doc.setdefault(SECTION_OF[fallback], [{}])[0][fallback] = sample
        assert getattr(MP(json.dumps(doc)), key) == [expected]


@pytest.mark.parametrize(
    "text,key,expected",
    [
        # Fallbacks keep the element index, also across sections.
        ('{"PRE_PROCESS":[{},{}],"MODEL_PARAMETERS":[{"ModelFmt":"NCHW"}]}', "InputTensorLayout", ["NCHW", "NHWC"]),
        ('{"PRE_PROCESS":[{},{}],"MODEL_PARAMETERS":[{"ModelQuantEn":true}]}', "InputQuantEn", [True, False]),
        ('{"PRE_PROCESS":[{"InputImgNormEn":true},{}]}', "InputScaleEn", [True, False]),
        ('{"PRE_PROCESS":[{"InputNormEn":false,"InputImgNormEn":true}]}', "InputScaleEn", [False]),
        ('{"PRE_PROCESS":[{"InputImgQuantOffset":128}]}', "InputQuantOffset", [128.0]),
        ('{"PRE_PROCESS":[{},{"InputFrameSize":512}]}', "InputFrameSize", [400, 512]),
        ('{"PRE_PROCESS":[{"InputMelFrequencyRange":[]}]}', "InputMelFrequencyRange", [[]]),
        ('{"MODEL_PARAMETERS":[{"ModelInputW":224}]}', "InputW", [224]),
        ('{"DEVICE":[{"DeviceMask":-1}]}', "DeviceMask", ALL_BITS),
        ('{"PRE_PROCESS":null}', "InputImgMean", []),
        ('{"PRE_PROCESS":{"a":1,"b":2}}', "InputImgFmt", ["JPEG", "JPEG"]),
    ],
)
def test_reads_of_stored_documents(MP, text, key, expected):
    assert getattr(MP(text), key) == expected


def test_mandatory_fallback_error_names_the_input_index(MP):
    p = MP('{"PRE_PROCESS":[{"InputH":4},{}],"MODEL_PARAMETERS":[{"ModelInputH":2}]}')
    with pytest.raises(RuntimeError) as err:
        p.InputH
    assert "parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 1 ]' is missing" in str(err.value)


@pytest.mark.parametrize(
    "text,key",
    [
        ('{"DEVICE":[{"DeviceType":3}]}', "DeviceType"),
        ('{"PRE_PROCESS":[{"InputImgNormEn":1}]}', "InputScaleEn"),
        ('{"PRE_PROCESS":[{"InputN":"1"}],"MODEL_PARAMETERS":[{"ModelInputN":1}]}', "InputN"),
        ('{"POST_PROCESS":[{"PostProcessorInputs":[1,"2"]}]}', "PostProcessorInputs"),
    ],
)
def test_stored_value_of_wrong_json_type(MP, text, key):
    p = MP(text)
    with pytest.raises(RuntimeError, match="type_error"):
        getattr(p, key)


# property, value, expected read-back or the exception raised (the collection then unchanged).
CONVERSIONS = [
    ("MeasureTime", 1, True),
    ("MeasureTime", 0.0, False),
    ("MeasureTime", None, False),
    ("MeasureTime", numpy.bool_(True), True),
    ("MeasureTime", "True", RuntimeError),
    ("MeasureTime", [1], RuntimeError),
    ("MaxDetections", True, 1),
    ("MaxDetections", numpy.int64(5), 5),
    ("MaxDetections", -2147483648, -2147483648),
    ("MaxDetections", 3.0, RuntimeError),
    ("MaxDetections", 2147483648, RuntimeError),
    ("MaxDetections", "3", RuntimeError),
    ("MaxDetections", None, RuntimeError),
    ("OutputTopK", ALL_BITS, ALL_BITS),
    ("OutputTopK", -1, RuntimeError),
    ("OutputTopK", 2**64, RuntimeError),
    ("OutputTopK", 1.0, RuntimeError),
    ("DeviceMask", -1, RuntimeError),
    ("OutputConfThreshold", 1, 1.0),
    ("OutputConfThreshold", numpy.float32(0.5), 0.5),
    ("OutputConfThreshold", "0.5", RuntimeError),
    ("OutputConfThreshold", None, RuntimeError),
    ("DeviceType", b"GPU", "GPU"),
    ("DeviceType", bytearray(b"NPU"), "NPU"),
    ("DeviceType", 5, RuntimeError),
    ("DeviceType", None, RuntimeError),
    ("PostProcessorInputs", (2, 0, 1), [2, 0, 1]),
    ("PostProcessorInputs", "12", RuntimeError),
    ("PostProcessorInputs", b"12", RuntimeError),
    ("PostProcessorInputs", [1, 2.5], RuntimeError),
    ("PostProcessorInputs", 3, RuntimeError),
    ("internal_OutputLevensteinTargets", ("a", "b"), ["a", "b"]),
    ("internal_OutputLevensteinTargets", "ab", RuntimeError),
    ("internal_OutputLevensteinTargets", ["a", 1], RuntimeError),
    ("InputQuantScale", [0.1], [0.10000000149011612]),
    ("InputScaleCoeff", [0.1], [0.1]),
    ("InputImgMean", [(1, 2, 3)], [[1.0, 2.0, 3.0]]),
    ("InputImgMean", [[]], [[]]),
    ("InputImgMean", [["a"]], RuntimeError),
    ("InputImgMean", ["abc"], RuntimeError),
    ("InputMelFrequencyRange", [[100, 8000]], [[100.0, 8000.0]]),
    ("InputMelFrequencyRange", ["x"], RuntimeError),
    ("InputImgRotation", [numpy.int32(90)], [90]),
    ("InputImgRotation", [90.0], RuntimeError),
    ("InputImgRotation", 5, TypeError),
]


@pytest.mark.parametrize("key,value,expected", CONVERSIONS)
def test_value_conversions(MP, key, value, expected):
    section = SECTION_OF[key]
    before = {section: [{key: "kept"}]} if section else {key: "kept"}
    text = json.dumps(before)
    p = MP(text)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            setattr(p, key, value)
        assert str(p) == MP(text).__str__()
        assert not p.dirty
    else:
        p = MP()
        setattr(p, key, value)
        assert getattr(p, key) == expected
        assert p.dirty


def test_float_keys_store_single_precision(MP):
    p = MP()
    p.InputQuantScale = [0.1]
    p.InputScaleCoeff = [0.1]
    assert str(p) == '{"PRE_PROCESS":[{"InputQuantScale":0.10000000149011612,"InputScaleCoeff":0.1}]}'
    p.OutputConfThreshold = 1
    assert doc_of(p)["POST_PROCESS"] == [{"OutputConfThreshold": 1.0}]
    assert '"OutputConfThreshold":1.0' in str(p)


@pytest.mark.parametrize(
    "text,value,after",
    [
        # One element: only the first item lands, and an absent section is created with one element.
        ("{}", ["a", "b", "c"], {"PRE_PROCESS": [{"InputImgFmt": "a"}]}),
        ('{"PRE_PROCESS":[{},{}]}', ["a"], {"PRE_PROCESS": [{"InputImgFmt": "a"}, {}]}),
        ('{"PRE_PROCESS":[{},{}]}', ["a", "b", "c"], {"PRE_PROCESS": [{"InputImgFmt": "a"}, {"InputImgFmt": "b"}]}),
        ('{"PRE_PROCESS":[{},{}]}', "PNG!", {"PRE_PROCESS": [{"InputImgFmt": "P"}, {"InputImgFmt": "N"}]}),
        ('{"PRE_PROCESS":[{},{}]}', ("x", "y", "z"), {"PRE_PROCESS": [{"InputImgFmt": "x"}, {"InputImgFmt": "y"}]}),
        ('{"PRE_PROCESS":[{},{}]}', {"x": 1}.keys(), {"PRE_PROCESS": [{"InputImgFmt": "x"}, {}]}),
        ('{"PRE_PROCESS":[{},{}]}', [], {"PRE_PROCESS": [{}, {}]}),
        ('{"PRE_PROCESS":null}', ["a", "b"], {"PRE_PROCESS": None}),
        ('{"PRE_PROCESS":[]}', ["a"], {"PRE_PROCESS": []}),
    ],
)
def test_per_input_lists_never_extend_the_section(MP, text, value, after):
    p = MP(text)
    p.InputImgFmt = value
    assert doc_of(p) == after
    assert p.dirty == (doc_of(MP(text)) != after)
    assert len(p.InputImgFmt) == len(after["PRE_PROCESS"] or [])


def test_per_input_setter_failure_keeps_earlier_items(MP):
    p = MP('{"PRE_PROCESS":[{},{},{}]}')
    with pytest.raises(RuntimeError):
        p.InputImgRotation = [90, 180, "x"]
    assert p.InputImgRotation == [90, 180, 0]
    assert p.dirty


def test_per_input_setter_on_an_object_section_fails(MP):
    p = MP('{"PRE_PROCESS":{"a":1}}')
    with pytest.raises(RuntimeError, match="type_error"):
        p.InputImgFmt = ["PNG"]
    assert str(p) == '{"PRE_PROCESS":{"a":1}}'


def test_returned_lists_are_fresh(MP):
    p = MP('{"PRE_PROCESS":[{"InputImgMean":[0.5]}],"POST_PROCESS":[{"PostProcessorInputs":[1]}],'
           '"INTERNAL":[{"internal_OutputLevensteinTargets":["a"]}]}')
    text = str(p)
    p.InputImgMean[0].append(1.0)
    p.InputImgMean.append([2.0])
    p.PostProcessorInputs.append(2)
    p.internal_OutputLevensteinTargets.append("b")
    assert str(p) == text
    assert not p.dirty


def test_dirty_flag(MP):
    p = MP('{"POST_PROCESS":[{"MaxDetections":20,"OutputConfThreshold":0.5}]}')
    assert p.dirty is False
    p.MaxDetections = 20  # the stored integer equals the value: no change
    assert p.dirty is False
    p.OutputConfThreshold = 0.5  # a stored floating-point number is always replaced
    assert p.dirty is True
    p.dirty = False
    p.PostProcessorInputs = []
    assert p.dirty is True
    p.dirty = 0
    assert p.dirty is False
    p.MaxDetections = 21
    assert p.dirty is True
    with pytest.raises(RuntimeError):
        p.dirty = "no"
    assert p.dirty is True


def test_copies_are_independent_and_clean(MP):
    p = MP('{"DEVICE":[{"DeviceType":"CPU"}]}')
    p.DeviceType = "DUMMY"
    for c in (copy.copy(p), copy.deepcopy(p), p.__copy__(), p.__deepcopy__({})):
        assert type(c) is MP
        assert c.dirty is False
        assert str(c) == str(p)
        c.DeviceType = "GPU"
        assert p.DeviceType == "DUMMY"
    assert p.dirty is True

    class Memo(dict):
        pass

    assert p.__deepcopy__(Memo()).DeviceType == "DUMMY"
    with pytest.raises(TypeError):
        p.__deepcopy__([])


def test_dir_lists_the_fixed_names(MP):
    p = MP('{"PRE_PROCESS":[{"InputImgFmt":"PNG"}]}')
    assert p.__dir__() == DIR_NAMES
    assert dir(p) == sorted(DIR_NAMES)
    assert p.__dir__() is not p.__dir__()
    # Properties that are not listed stay reachable.
    assert p.InputImgFmt == ["PNG"] and p.dirty is False


def test_constructor(MP):
    assert str(MP()) == "{}"
    assert str(MP(json_text='{"b":1,"a":[1.5,"é"]}')) == '{"a":[1.5,"é"],"b":1}'
    assert MP(b'{"ConfigVersion":8}').ConfigVersion == 8
    assert MP(bytearray(b'{"ConfigVersion":7}')).ConfigVersion == 7
    for bad in (5, None, ["{}"]):
        with pytest.raises(TypeError):
            MP(bad)
    assertion = (
        "[ERROR]Execution failed\nCondition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false. "
        "ModelParams must be initialized with string containing json object\n"
    )
    for text in ("[]", "5", '"text"', "null"):
        with pytest.raises(RuntimeError) as err:
            MP(text)
        assert re.fullmatch(re.escape(assertion) + LOCATION, str(err.value)), str(err.value)
    with pytest.raises(RuntimeError) as err:
        MP("{")
    assert str(err.value).startswith("[ERROR]Parsing error\n")


def test_invalid_utf8(MP):
    p = MP()
    p.DeviceType = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        p.DeviceType
    with pytest.raises(RuntimeError):
        str(p)


def test_new_sections_hold_one_element(MP):
    p = MP()
    p.EagerBatchSize = 200
    p.MeasureTime = True
    p.internal_SRAMCapacity = 4
    assert doc_of(p) == {"DEVICE": [{"EagerBatchSize": 200}], "MeasureTime": True, "INTERNAL": [{"internal_SRAMCapacity": 4}]}
    assert p.EagerBatchSize == 200
    p.YScale = 2.0
    assert p.YScale == 2.0
    with pytest.raises(RuntimeError, match="'XScale' in section 'POST_PROCESS\\[ 0 \\]'"):
        p.XScale


def test_setter_writes_only_its_own_key(MP):
    p = MP('{"PRE_PROCESS":[{"InputFmt":"NHWC","InputImgNormEn":true}],"MODEL_PARAMETERS":[{"ModelInputC":3}]}')
    p.InputTensorLayout = ["NCHW"]
    p.InputNormEn = [False]
    p.InputC = [1]
    assert p.InputTensorLayout == ["NCHW"] and p.InputFmt == ["NHWC"]
    assert p.InputImgNormEn == [True] and p.InputNormEn == [False] and p.InputScaleEn == [False]
    assert p.InputC == [1] and p.ModelInputC == 3
