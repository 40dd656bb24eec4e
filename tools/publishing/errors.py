"""The one error the tool reports: a sentence naming the object and the fix."""


class PublishError(Exception):
    pass
