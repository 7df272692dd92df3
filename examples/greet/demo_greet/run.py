def run(**kwargs):
    return {"greeting": "Hello, " + str(kwargs["name"]) + (kwargs.get("punctuation") or "!")}
