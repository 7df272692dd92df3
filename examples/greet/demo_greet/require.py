def run():
    return {
        "name": {"type": "string", "description": "Who to greet"},
        "punctuation": {"type": "string", "description": "Ends the greeting", "optional": True,
                        "default": "!"},
    }
