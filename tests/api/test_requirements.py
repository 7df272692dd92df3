"""GET and POST /workflow/requirements against the real agent: the merged parameter list of a
workflow, its package state, and saving the edited list (validation and stored form)."""

from __future__ import annotations

import pytest

from workflows import add_workflow, seal


def stored_params(agent, workflow_id: str):
    return agent.query("SELECT params FROM workflow WHERE workflow_id = ?", workflow_id)[0][0]


REPORT = """
def run():
    return {
        'region': {'type': 'select', 'options': ['서울', '부산'], 'description': '지역'},
        'limit': 10,
        'note': {'type': 'text', 'optional': True, 'default': '없음'},
        '__pip_packages__': ['demo_pkg>=1'],
    }
"""
MAIL = """
def run():
    return {'region': {'type': 'text', 'description': '받는 지역'}, 'to': ''}
"""


@pytest.fixture
def workflow(agent):
    seal(agent, "report", REPORT, name="require.py")
    seal(agent, "mail", MAIL, name="require.py")
    add_workflow(agent, "wf-1", "report, mail",
                 params='[{"key": "to", "value": ""}, {"key": "limit", "value": null}]')
    return agent


def test_listing_merges_the_steps(workflow):
    r = workflow.get("/workflow/requirements", params={"workflow_id": "wf-1"})
    assert r.status_code == 200
    assert r.json() == {
        "status": True,
        "workflow_id": "wf-1",
        "requirements": [
            {"key": "region", "type": "text", "options": None, "description": "받는 지역",
             "value": None, "optional": False, "default": None},
            {"key": "limit", "type": "10", "options": None, "description": "", "value": None,
             "optional": False, "default": None},
            {"key": "note", "type": "text", "options": None, "description": None, "value": None,
             "optional": True, "default": "없음"},
            {"key": "to", "type": "string", "options": None, "description": "", "value": "",
             "optional": False, "default": None},
        ],
        "missing": ["region", "limit"],
        "count": 4,
        "packages": [{"script": "report", "packages": ["demo_pkg>=1"], "installed": False,
                      "missing": ["demo_pkg>=1"]}],
    }
    assert list(r.json()) == ["status", "workflow_id", "requirements", "missing", "count",
                              "packages"]
    # force has no effect on the answer
    forced = workflow.get("/workflow/requirements", params={"workflow_id": "wf-1", "force": "true"})
    assert forced.json() == r.json()


def test_folder_with_a_file_counts_as_installed(workflow):
    lib = workflow.folder / "task_libs" / "report"
    lib.mkdir(parents=True)
    (lib / "partial.txt").write_text("left by an interrupted installation")
    packages = workflow.get("/workflow/requirements", params={"workflow_id": "wf-1"}).json()
    assert packages["packages"] == [{"script": "report", "packages": ["demo_pkg>=1"],
                                     "installed": True, "missing": []}]


def test_listing_refusals(agent):
    r = agent.get("/workflow/requirements", params={"workflow_id": "nope"})
    assert (r.status_code, r.json()) == (404, {"detail": "Workflow not found"})
    assert agent.get("/workflow/requirements").status_code == 422
    seal(agent, "broken", "def run():\n    raise RuntimeError('declaration failed')\n",
         name="require.py")
    add_workflow(agent, "wf-broken", "broken")
    assert agent.get("/workflow/requirements",
                     params={"workflow_id": "wf-broken"}).status_code == 500


def item(**over):
    base = {"key": "k", "type": "text", "description": "d", "value": "v"}
    base.update(over)
    return base


def test_saving_replaces_the_list_in_its_stored_form(workflow):
    body = {"workflow_id": "wf-1", "requirements": [
        item(key="region", type="text", description="받는 지역", value="서울", extra="dropped"),
        item(key="limit", type="10", description="", value=2.0, optional="yes", default=[1, "a"]),
    ]}
    r = workflow.post("/workflow/requirements", json=body)
    assert r.json() == {"status": True, "message": "Requirements saved successfully"}
    assert stored_params(workflow, "wf-1") == (
        '[{"key": "region", "type": "text", "description": "\\ubc1b\\ub294 \\uc9c0\\uc5ed", '
        '"value": "\\uc11c\\uc6b8", "optional": false, "default": null}, '
        '{"key": "limit", "type": "10", "description": "", "value": 2, "optional": true, '
        '"default": [1, "a"]}]')
    # exactly those two parameters now: "to" is gone
    listing = workflow.get("/workflow/requirements", params={"workflow_id": "wf-1"}).json()
    assert {e["key"]: e["value"] for e in listing["requirements"]} == {
        "region": "서울", "limit": 2, "note": None, "to": None}
    assert listing["missing"] == ["to"]


def test_saving_for_an_unknown_workflow(agent):
    r = agent.post("/workflow/requirements", json={"workflow_id": "nope", "requirements": []})
    assert (r.status_code, r.json()) == (200, {"status": False, "message": "Workflow not found"})


@pytest.mark.parametrize("body, errors", [
    ({"requirements": []}, [("missing", ["body", "workflow_id"])]),
    ({"workflow_id": "wf-1"}, [("missing", ["body", "requirements"])]),
    ({"workflow_id": 5, "requirements": {}},
     [("string_type", ["body", "workflow_id"]), ("list_type", ["body", "requirements"])]),
    ({"workflow_id": "wf-1", "requirements": ["x"]},
     [("model_type", ["body", "requirements", 0])]),
    ({"workflow_id": "wf-1", "requirements": [{"key": "k", "type": "t", "description": "d"}]},
     [("missing", ["body", "requirements", 0, "value"])]),
    ({"workflow_id": "wf-1", "requirements": [item(), item(key=1, value={"a": 1})]},
     [("string_type", ["body", "requirements", 1, "key"]),
      ("string_type", ["body", "requirements", 1, "value", "str"]),
      ("int_type", ["body", "requirements", 1, "value", "int"]),
      ("bool_type", ["body", "requirements", 1, "value", "bool"]),
      ("list_type", ["body", "requirements", 1, "value", "list[any]"])]),
    ({"workflow_id": "wf-1", "requirements": [item(value=1.5, optional="perhaps")]},
     [("string_type", ["body", "requirements", 0, "value", "str"]),
      ("int_from_float", ["body", "requirements", 0, "value", "int"]),
      ("bool_parsing", ["body", "requirements", 0, "value", "bool"]),
      ("list_type", ["body", "requirements", 0, "value", "list[any]"]),
      ("bool_parsing", ["body", "requirements", 0, "optional"])]),
])
def test_saving_refuses_bodies_that_do_not_fit(workflow, body, errors):
    before = stored_params(workflow, "wf-1")
    r = workflow.post("/workflow/requirements", json=body)
    assert r.status_code == 422
    assert [(e["type"], e["loc"]) for e in r.json()["detail"]] == errors
    assert stored_params(workflow, "wf-1") == before


def test_saving_refuses_what_is_not_a_json_object(workflow):
    for data in (b"not json", b"[]", b""):
        r = workflow.post("/workflow/requirements", data=data,
                          headers={"Content-Type": "application/json"})
        assert r.status_code == 422, data
