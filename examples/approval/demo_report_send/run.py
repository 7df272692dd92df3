def run(**kwargs):
    return {"sent": True}
